/* Value tree: the report of one poll cycle, named nodes whose leaves carry copied text values. */
#include "value_node.h"

#include <cstdarg>
#include <cstring>
#include <talloc.h>

#include "vorn/panic.h"

/* A parent finds a child among this many by walking them; beyond, through its name index. */
static constexpr uint32_t VALUE_NODE_WALK_MAX = 8;
/* A root is a talloc pool that holds a small report's nodes and values, so that a poll cycle
 * makes one allocation instead of one per node and value; a larger report overflows into
 * ordinary allocations. */
static constexpr unsigned VALUE_NODE_POOL_OBJECTS = 128;
static constexpr size_t VALUE_NODE_POOL_BYTES = 16384;

static struct value_node *value_node_alloc(struct value_node *parent)
{
	struct value_node *node;

	if (!parent) {
		node = talloc_pooled_object(nullptr, struct value_node, VALUE_NODE_POOL_OBJECTS,
		                            VALUE_NODE_POOL_BYTES);
		VORN_ASSERT(node);
		memset(node, 0, sizeof(*node));
		return node;
	}
	node = talloc_zero(parent, struct value_node);
	VORN_ASSERT(node);
	return node;
}

/* The first child after `after` (from the first child when null) whose idx is `idx`, or null. */
static struct value_node *value_node_walk_idx(struct value_node *parent,
                                              const struct value_node *after, int32_t idx)
{
	const struct llist_head *end = &parent->children;

	for (struct llist_head *p = (after ? &after->list : end)->next; p != end; p = p->next) {
		auto *child = llist_entry(p, struct value_node, list);
		if (child->idx == idx)
			return child;
	}
	return nullptr;
}

/* Files `child` under its idx unless an earlier child has that idx. The index holds the first
 * holder of every idx, so only a second holder costs a walk, to see which of the two is first. */
static void value_node_index_idx(struct value_node *parent, struct value_node *child)
{
	if (child->idx == 0)
		return;
	auto *holder =
	    static_cast<struct value_node *>(name_index_find_number(&parent->by_idx, child->idx));
	if (holder) {
		if (value_node_walk_idx(parent, nullptr, child->idx) != child)
			return;
		name_index_del_number(&parent->by_idx, child->idx);
	}
	name_index_add_number(&parent->by_idx, parent, child->idx, child);
}

/* Hands the index entry of `child`'s idx, if it has it, to the next child of that idx. */
static void value_node_unindex_idx(struct value_node *parent, struct value_node *child)
{
	if (child->idx == 0 || name_index_find_number(&parent->by_idx, child->idx) != child)
		return;
	name_index_del_number(&parent->by_idx, child->idx);
	struct value_node *next = value_node_walk_idx(parent, child, child->idx);
	if (next)
		name_index_add_number(&parent->by_idx, parent, next->idx, next);
}

/* Files a new child in the parent's indexes, which are made when the walks grow too long. */
static void value_node_index_child(struct value_node *parent, struct value_node *child)
{
	if (parent->indexed) {
		name_index_add(&parent->index, parent, child->name, child);
		return;
	}
	if (parent->nchildren <= VALUE_NODE_WALK_MAX)
		return;
	struct value_node *sibling;

	parent->indexed = true;
	llist_for_each_entry(sibling, &parent->children, list) {
		name_index_add(&parent->index, parent, sibling->name, sibling);
		if (sibling->idx != 0 && !name_index_find_number(&parent->by_idx, sibling->idx))
			name_index_add_number(&parent->by_idx, parent, sibling->idx, sibling);
	}
}

/* A new node without a value under `parent`, or null when the parent has a child `name`. */
static struct value_node *value_node_make(struct value_node *parent, const char *name)
{
	struct value_node *node;

	if (parent && value_node_find(parent, name))
		return nullptr;

	node = value_node_alloc(parent);
	node->name = name;
	INIT_LLIST_HEAD(&node->children);
	if (parent) {
		llist_add_tail(&node->list, &parent->children);
		node->parent = parent;
		parent->nchildren++;
		value_node_index_child(parent, node);
	} else {
		INIT_LLIST_HEAD(&node->list);
	}
	return node;
}

struct value_node *value_node_add(struct value_node *parent, const char *name, const char *value)
{
	struct value_node *node = value_node_make(parent, name);

	if (node && value) {
		node->value = talloc_strdup(node, value);
		VORN_ASSERT(node->value);
	}
	return node;
}

struct value_node *value_node_add_fmt(struct value_node *parent, const char *name, const char *fmt,
                                      ...)
{
	struct value_node *node = value_node_make(parent, name);
	va_list ap;

	if (!node)
		return nullptr;
	va_start(ap, fmt);
	node->value = talloc_vasprintf(node, fmt, ap);
	va_end(ap);
	VORN_ASSERT(node->value);
	return node;
}

struct value_node *value_node_find(const struct value_node *parent, const char *name)
{
	struct value_node *child;

	if (parent->indexed)
		return static_cast<struct value_node *>(name_index_find(&parent->index, name));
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
	if (parent->indexed && idx != 0)
		return static_cast<struct value_node *>(
		    name_index_find_number(&parent->by_idx, idx));
	return value_node_walk_idx(parent, nullptr, idx);
}

void value_node_set_idx(struct value_node *node, int32_t idx)
{
	struct value_node *parent = node->parent;

	if (!parent || !parent->indexed) {
		node->idx = idx;
		return;
	}
	value_node_unindex_idx(parent, node);
	node->idx = idx;
	value_node_index_idx(parent, node);
}

void value_node_mark_late(struct value_node *node)
{
	if (node)
		node->late = true;
}

void value_node_del(struct value_node *node)
{
	if (node->parent) {
		node->parent->nchildren--;
		if (node->parent->indexed) {
			name_index_del(&node->parent->index, node->name);
			value_node_unindex_idx(node->parent, node);
		}
	}
	llist_del(&node->list);
	talloc_free(node);
}

static bool same_texts(const struct value_figure *figure, const char *const *texts)
{
	for (unsigned int i = 0; i < VALUE_FIGURE_TEXTS; i++) {
		if (!figure->texts[i] != !texts[i] ||
		    (texts[i] && strcmp(figure->texts[i], texts[i]) != 0))
			return false;
	}
	return true;
}

/* FNV-1a over the family and the texts (null after the last), each text with its zero, so that
 * figures alike hash alike. */
static int64_t figure_hash(enum hwatch_metric family, const char *const *texts)
{
	uint64_t hash = (0xcbf29ce484222325u ^ (uint64_t)family) * 0x100000001b3u;

	for (unsigned int i = 0; i < VALUE_FIGURE_TEXTS && texts[i]; i++) {
		const auto *p = reinterpret_cast<const unsigned char *>(texts[i]);

		do
			hash = (hash ^ *p) * 0x100000001b3u;
		while (*p++);
	}
	return (int64_t)hash;
}

/* Files a figure with texts in the node's index: first of its hash, or after the first. */
static void figure_index(struct value_node *node, struct value_figure *figure)
{
	const int64_t hash = figure_hash(figure->family, figure->texts);
	auto *first =
	    static_cast<struct value_figure *>(name_index_find_number(&node->labelled, hash));

	if (first) {
		figure->same_hash = first->same_hash;
		first->same_hash = figure;
	} else {
		name_index_add_number(&node->labelled, node, hash, figure);
	}
}

/* Whether the node has a figure of `family` with the same `texts` (null after the last). */
static bool value_node_has_figure(const struct value_node *node, enum hwatch_metric family,
                                  const char *const *texts)
{
	const struct value_figure *f;

	if (!((node->families[family / 64] >> (family % 64)) & 1))
		return false;
	if (texts[0] && node->nlabelled > VALUE_NODE_WALK_MAX) {
		f = static_cast<const struct value_figure *>(
		    name_index_find_number(&node->labelled, figure_hash(family, texts)));
		for (; f; f = f->same_hash) {
			if (f->family == family && same_texts(f, texts))
				return true;
		}
		return false;
	}
	for (f = node->figures; f; f = f->next) {
		if (f->family == family && same_texts(f, texts))
			return true;
	}
	return false;
}

/* The figure with copies of `texts` (VALUE_FIGURE_TEXTS of them, null after the last), unless the
 * node is null or has one of the family with the same texts already. */
static struct value_figure *
value_node_new_figure(struct value_node *node, enum hwatch_metric family, const char *const *texts)
{
	struct value_figure *figure;
	size_t lengths[VALUE_FIGURE_TEXTS] = {}, total = 0;

	if (!node || value_node_has_figure(node, family, texts))
		return nullptr;
	for (unsigned int i = 0; i < VALUE_FIGURE_TEXTS && texts[i]; i++) {
		lengths[i] = strlen(texts[i]) + 1;
		total += lengths[i];
	}
	/* The texts' copies follow the figure in its one allocation. */
	figure =
	    static_cast<struct value_figure *>(talloc_zero_size(node, sizeof(*figure) + total));
	VORN_ASSERT(figure);
	talloc_set_name_const(figure, "struct value_figure");
	figure->family = family;
	char *copy = reinterpret_cast<char *>(figure + 1);
	for (unsigned int i = 0; i < VALUE_FIGURE_TEXTS && texts[i]; i++) {
		memcpy(copy, texts[i], lengths[i]);
		figure->texts[i] = copy;
		copy += lengths[i];
	}
	if (node->last_figure)
		node->last_figure->next = figure;
	else
		node->figures = figure;
	node->last_figure = figure;
	node->families[family / 64] |= (uint64_t)1 << (family % 64);
	if (!texts[0])
		return figure;
	/* Past the walk's length every figure with texts goes into the index, the earlier ones
	 * with the one that crosses it. */
	if (++node->nlabelled == VALUE_NODE_WALK_MAX + 1) {
		for (struct value_figure *f = node->figures; f; f = f->next) {
			if (f->texts[0])
				figure_index(node, f);
		}
	} else if (node->nlabelled > VALUE_NODE_WALK_MAX) {
		figure_index(node, figure);
	}
	return figure;
}

void value_node_figure_labelled(struct value_node *node, enum hwatch_metric family, double number,
                                const char *text0, const char *text1, const char *text2)
{
	const char *const texts[VALUE_FIGURE_TEXTS] = {text0, text0 ? text1 : nullptr,
	                                               text0 && text1 ? text2 : nullptr};
	struct value_figure *figure;

	VORN_ASSERT(!metric_family_is_histogram(family));
	figure = value_node_new_figure(node, family, texts);
	if (figure) {
		figure->kind = FIGURE_NUMBER;
		figure->number = number;
	}
}

void value_node_figure(struct value_node *node, enum hwatch_metric family, double number)
{
	value_node_figure_labelled(node, family, number, nullptr);
}

void value_node_figure_histogram(struct value_node *node, enum hwatch_metric family,
                                 const struct value_histogram *histogram)
{
	const char *const none[VALUE_FIGURE_TEXTS] = {};
	struct value_figure *figure;

	VORN_ASSERT(metric_family_is_histogram(family));
	figure = value_node_new_figure(node, family, none);
	if (!figure)
		return;
	figure->kind = FIGURE_HISTOGRAM;
	figure->histogram = *histogram;
	figure->histogram.counts = static_cast<uint64_t *>(
	    talloc_memdup(figure, histogram->counts, (histogram->buckets + 1) * sizeof(uint64_t)));
	VORN_ASSERT(figure->histogram.counts);
}

void value_node_figure_text(struct value_node *node, enum hwatch_metric family)
{
	const char *const none[VALUE_FIGURE_TEXTS] = {};
	struct value_figure *figure;

	/* A text that is no number is a sample of the family after this one. */
	VORN_ASSERT(metric_family_takes_text(family));
	figure = value_node_new_figure(node, family, none);
	if (figure) {
		VORN_ASSERT(node->value);
		figure->kind = FIGURE_TEXT;
	}
}
