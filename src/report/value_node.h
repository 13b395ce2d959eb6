/* Value tree: the named nodes of one poll cycle's report; leaves carry text values, and any node
 * can carry figures, the exact numbers that the metrics render. */
#pragma once

#include <cstdint>

#include "metric_families.h"
#include "name_index.h"
#include "vorn/linuxlist.h"

/* Where a figure's number comes from. */
enum value_figure_kind {
	FIGURE_NUMBER, /* its own number */
	/* The node's text, when it is a number (what strtod reads whole, and finite); otherwise
	 * the figure is a sample 1 of the info family that follows its family, with the text as
	 * a label. */
	FIGURE_TEXT,
	FIGURE_HISTOGRAM, /* its own buckets: the family is a histogram */
};

/* The observations of a histogram: a count per bucket (those at or below its upper bound and
 * above the bound before), then the count above the last bound, and the sum of them all. */
struct value_histogram {
	const double
	    *bounds; /* ascending upper bounds, borrowed: they live as long as the program */
	unsigned int buckets; /* how many bounds */
	uint64_t *counts;     /* buckets + 1 counts */
	double sum;
};

/* Texts a figure can carry of its own, for labels that the tree does not hold. */
constexpr unsigned int VALUE_FIGURE_TEXTS = 3;

/* One figure: a number of one metric family. The family's labels come from the tree (the node's
 * name, its parent's name, a child's text: the families table says which) and, where the tree
 * does not hold them, from the figure's own texts. */
struct value_figure {
	struct value_figure *next; /* the node's next figure, in the order they were hung */
	enum hwatch_metric family;
	enum value_figure_kind kind;
	double number;                         /* for FIGURE_NUMBER */
	struct value_histogram histogram;      /* for FIGURE_HISTOGRAM, its counts copied */
	const char *texts[VALUE_FIGURE_TEXTS]; /* copies after the figure; null after the last */
	/* In the node's index of figures with texts: the next figure whose texts hash alike. */
	struct value_figure *same_hash;
};

struct value_node {
	struct llist_head list;     /* link in the parent's children; a root's points to itself */
	const char *name;           /* borrowed: the caller keeps it alive as long as the node */
	int32_t idx;                /* the caller's number, 0 when made: see value_node_set_idx */
	char *value;                /* owned copy, or null */
	struct llist_head children; /* in insertion order */
	struct value_node *parent;  /* null for a root */
	uint32_t nchildren;
	/* Once a node has had many children it finds them through indexes: by name, and by a
	 * non-zero idx (the first child, in insertion order, that has it). */
	bool indexed;
	struct name_index index, by_idx;
	struct value_figure *figures;     /* null when it has none */
	struct value_figure *last_figure; /* the last of them, after which the next is hung */
	/* The families of its figures (bit f % 64 of word f / 64 for family f), and how many have
	 * texts of their own: once many have, the node finds those through an index by the hash of
	 * their family and texts, so that one figure per configured item on one node costs
	 * constant time each. */
	uint64_t families[(METRIC_COUNT + 63) / 64];
	uint32_t nlabelled;
	struct name_index labelled;
	/* What the node shows is its probe's last finished value: the work that would give the
	 * next one still runs. */
	bool late;
};

/* New node under `parent` (a new root when null) with a copy of `value` (may be null); null when
 * the parent already has a child called `name`. */
struct value_node *value_node_add(struct value_node *parent, const char *name, const char *value);
/* As value_node_add, with the value formatted as printf does. */
struct value_node *value_node_add_fmt(struct value_node *parent, const char *name, const char *fmt,
                                      ...) __attribute__((format(printf, 3, 4)));
/* First child called `name`, or null. */
struct value_node *value_node_find(const struct value_node *parent, const char *name);
/* The child called `name`, made without a value when there is none. */
struct value_node *value_node_find_or_add(struct value_node *parent, const char *name);
/* First child whose idx is `idx`, or null. */
struct value_node *value_node_find_by_idx(struct value_node *parent, int32_t idx);
/* Sets the node's idx and files it in its parent's index. A child of a parent that has had many
 * children must get its idx this way, not by writing the field, to be found by it. */
void value_node_set_idx(struct value_node *node, int32_t idx);
/* Hangs a figure of `family`, one that is no histogram, with `number` on `node`. Nothing happens
 * when `node` is null (the tree refused it, so its figures are refused with it) or already has a
 * figure of that family: a sample can never appear twice. */
void value_node_figure(struct value_node *node, enum hwatch_metric family, double number);
/* The same with texts of the figure's own for the labels that its family takes from them (null
 * after the last); a node refuses a second figure of the family only when its texts are the
 * same. */
void value_node_figure_labelled(struct value_node *node, enum hwatch_metric family, double number,
                                const char *text0, const char *text1 = nullptr,
                                const char *text2 = nullptr);
/* Hangs a FIGURE_HISTOGRAM figure of `family`, a histogram, with a copy of `histogram`'s counts
 * on `node`; the same rules. */
void value_node_figure_histogram(struct value_node *node, enum hwatch_metric family,
                                 const struct value_histogram *histogram);
/* Hangs a FIGURE_TEXT figure of `family`, one that takes text, on `node`, which has a value; the
 * same rules. */
void value_node_figure_text(struct value_node *node, enum hwatch_metric family);
/* Marks the node late (nothing when it is null). */
void value_node_mark_late(struct value_node *node);
/* Unlinks the node from its parent and frees it with its value and subtree. */
void value_node_del(struct value_node *node);
