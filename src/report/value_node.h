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
};

/* One figure: a number of one metric family. The family's labels come from the tree (the node's
 * name, its parent's name, a child's text: the families table says which). */
struct value_figure {
	struct value_figure *next; /* the node's next figure, in the order they were hung */
	enum hwatch_metric family;
	enum value_figure_kind kind;
	double number; /* for FIGURE_NUMBER */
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
	struct value_figure *figures; /* null when it has none */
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
/* Hangs a figure of `family` with `number` on `node`. Nothing happens when `node` is null (the
 * tree refused it, so its figures are refused with it) or already has a figure of that family: a
 * sample can never appear twice. */
void value_node_figure(struct value_node *node, enum hwatch_metric family, double number);
/* Hangs a FIGURE_TEXT figure of `family`, one that takes text, on `node`, which has a value; the
 * same rules. */
void value_node_figure_text(struct value_node *node, enum hwatch_metric family);
/* Unlinks the node from its parent and frees it with its value and subtree. */
void value_node_del(struct value_node *node);
