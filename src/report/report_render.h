/* The renderers of a finished report tree: the indented text report, one JSON line, and the
 * Prometheus text exposition of its figures; and the escaping of names, values and labels that
 * they share. */
#pragma once

#include <ctime>
#include <string>

struct value_node;

/* How the text of a name or value is escaped: every style replaces each invalid UTF-8 sequence
 * with U+FFFD. */
enum text_escape_style {
	ESCAPE_JSON,       /* `"` and `\` escaped, control bytes as \u00XX */
	ESCAPE_PROM_LABEL, /* `"`, `\` and newline escaped */
};

/* Appends `text` to `out` as the style says. */
void text_escape_append(std::string &out, const char *text, enum text_escape_style style);
/* Appends the tree's text report: a node with a value as "name: value", one without as its
 * name followed by its children indented by two more blanks. */
void report_append_text(std::string &out, const struct value_node *node, unsigned int indent);
/* Appends the tree as one JSON line: {"time":"...","root":{...}}, `began` as RFC 3339 UTC with
 * milliseconds; when nodes are late, then "late":[...], the path of each (an array of the names
 * from the root's child down to it), in tree order. */
void report_append_json(std::string &out, const struct value_node *root,
                        const struct timespec *began);
/* A label that every sample carries, with its value. */
struct metric_constant_label {
	const char *name;
	const char *value;
};

/* The choices of the Prometheus exposition, which the configuration makes. The record grows with
 * them; a value-initialised one ({}) has every default. */
struct prometheus_options {
	/* The info samples of the figures whose text is not a number (the text values of files,
	 * commands and CTRL variables); without them a text that changes every cycle makes no
	 * new series, and the texts that are numbers still give their samples. */
	bool text_values = true;
	/* Labels added to every sample after its own (two monitors sharing one directory of
	 * metrics files tell their samples apart by them); the names are valid and none is a
	 * family's label (metric_label_name_is_taken). */
	const struct metric_constant_label *constant_labels = nullptr;
	unsigned int constant_label_count = 0;
};

/* True when a family's samples have a label called `name` ("le" of the histograms included). */
bool metric_label_name_is_taken(const char *name);

/* Appends the figures of the tree in the Prometheus text exposition format: each family that
 * has samples behind its HELP and TYPE lines, in the families' order, its samples in tree
 * order. A series (name and labels) is written once, for the first figure that gives it: texts
 * that differ only in invalid UTF-8 give the same label once it is replaced, and a family's
 * figure on two nodes that its labels do not tell apart gives the same series twice. */
void report_append_prometheus(std::string &out, const struct value_node *root,
                              const struct prometheus_options *options);

/* Appends `value` as Go's ParseFloat reads it back, exactly. */
void metric_number_append(std::string &out, double value);
/* True when `text` is a number: what strtod reads whole, and finite; its value in `*value`. */
bool metric_text_number(const char *text, double *value);
