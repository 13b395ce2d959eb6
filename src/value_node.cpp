/* Value tree: the report of one poll cycle, named nodes whose leaves carry copied text values. */
#include "value_node.h"

#include <cstring>
#include <talloc.h>

#include "vorn/panic.h"

struct value_node *value_node_add(struct value_node *parent, const char *name, const char *value)
{
	struct value_node *node;

	// The duplicate check runs before anything is allocated, so a refused add has nothing to undo.
	if (parent && value_node_find(parent, name))
		return nullptr;

	// The parent is also the talloc parent, so freeing a node frees all nodes below it; zeroing
	// leaves idx 0 and value null.
	node = talloc_zero(parent, struct value_node);
	VORN_ASSERT(node);
	node->name = name;
	if (value) {
		node->value = talloc_strdup(node, value);
		VORN_ASSERT(node->value);
	}
	INIT_LLIST_HEAD(&node->children);
	// A root's link points to itself, which lets value_node_del unlink it like any child.
	if (parent)
		llist_add_tail(&node->list, &parent->children);
	else
		INIT_LLIST_HEAD(&node->list);
	return node;
}

struct value_node *value_node_find(struct value_node *parent, const char *name)
{
	struct value_node *child;

	llist_for_each_entry(child, &parent->children, list) {
		if (strcmp(name, child->name) == 0)
			return child;
	}
	return nullptr;
}

struct value_node *value_node_find_or_add(struct value_node *parent, const char *name)
{
	struct value_node *node = value_node_find(parent, name);

	return node ? node : value_node_add(parent, name, nullptr);
}

struct value_node *value_node_find_by_idx(struct value_node *parent, int32_t idx)
{
	struct value_node *child;

	llist_for_each_entry(child, &parent->children, list) {
		if (child->idx == idx)
			return child;
	}
	return nullptr;
}

void value_node_del(struct value_node *node)
{
	// The link lives inside the node, so it must leave the parent's list before the memory is
	// freed.
	llist_del(&node->list);
	talloc_free(node);
}
