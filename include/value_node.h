/* Value tree: the named nodes of one poll cycle's report; leaves carry text values. */
#pragma once

#include <cstdint>
#include "name_index.h"
#include "vorn/linuxlist.h"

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
};

/* New node under `parent` (a new root when null) with a copy of `value` (may be null); null when
 * the parent already has a child called `name`. */
struct value_node *value_node_add(struct value_node *parent, const char *name, const char *value);
/* As value_node_add, with the value formatted as printf does. */
struct value_node *value_node_add_fmt(struct value_node *parent, const char *name, const char *fmt,
                                      ...) __attribute__((format(printf, 3, 4)));
/* First child called `name`, or null. */
struct value_node *value_node_find(struct value_node *parent, const char *name);
/* The child called `name`, made without a value when there is none. */
struct value_node *value_node_find_or_add(struct value_node *parent, const char *name);
/* First child whose idx is `idx`, or null. */
struct value_node *value_node_find_by_idx(struct value_node *parent, int32_t idx);
/* Sets the node's idx and files it in its parent's index. A child of a parent that has had many
 * children must get its idx this way, not by writing the field, to be found by it. */
void value_node_set_idx(struct value_node *node, int32_t idx);
/* Unlinks the node from its parent and frees it with its value and subtree. */
void value_node_del(struct value_node *node);
