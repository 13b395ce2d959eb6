/* Tests of the value tree: names unique per parent, insertion order, copied values, freeing; the
 * same with more children than a parent walks, which it finds through its name index. */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <talloc.h>
#include <vector>

#include "talloc_test.h"
#include "value_node.h"

namespace
{

std::vector<std::string> child_names(struct value_node *parent)
{
	std::vector<std::string> names;
	struct value_node *child;

	llist_for_each_entry(child, &parent->children, list)
		names.push_back(child->name);
	return names;
}

/* Each test's root must be freed completely: talloc's null context tracks what is left. */
class ValueNode : public top_level_blocks_test
{
      protected:
	void SetUp() override
	{
		top_level_blocks_test::SetUp();
		root = value_node_add(nullptr, "root", nullptr);
	}
	void TearDown() override
	{
		if (root)
			value_node_del(root);
		top_level_blocks_test::TearDown();
	}
	struct value_node *root = nullptr;
};

TEST_F(ValueNode, RootIsItsOwnListAndHasNoValue)
{
	EXPECT_STREQ(root->name, "root");
	EXPECT_EQ(root->value, nullptr);
	EXPECT_EQ(root->idx, 0);
	EXPECT_EQ(root->list.next, &root->list);
	EXPECT_TRUE(llist_empty(&root->children));
	EXPECT_EQ(talloc_get_name(root), std::string("struct value_node"));
	/* At the top level: the same parent as any allocation made under no context. */
	void *top = talloc_new(nullptr);
	EXPECT_EQ(talloc_parent(root), talloc_parent(top));
	talloc_free(top);
}

TEST_F(ValueNode, DuplicateNameUnderOneParentIsRefusedAndKeepsFirstValue)
{
	struct value_node *first = value_node_add(root, "load", "1");
	const size_t blocks = talloc_total_blocks(root);

	EXPECT_EQ(value_node_add(root, "load", "2"), nullptr);
	EXPECT_EQ(talloc_total_blocks(root), blocks);
	EXPECT_EQ(child_names(root), std::vector<std::string>{"load"});
	EXPECT_STREQ(first->value, "1");
}

TEST_F(ValueNode, SameNameUnderTwoParentsAndTwoRootsIsAllowed)
{
	struct value_node *a = value_node_add(root, "a", nullptr);
	struct value_node *b = value_node_add(root, "b", nullptr);

	EXPECT_NE(value_node_add(a, "x", "1"), nullptr);
	EXPECT_NE(value_node_add(b, "x", "2"), nullptr);

	struct value_node *other = value_node_add(nullptr, "root", nullptr);
	ASSERT_NE(other, nullptr);
	EXPECT_NE(other, root);
	value_node_del(other);
}

TEST_F(ValueNode, NamesCompareExactly)
{
	EXPECT_NE(value_node_add(root, "eth0", nullptr), nullptr);
	EXPECT_NE(value_node_add(root, "ETH0", nullptr), nullptr);
	EXPECT_EQ(value_node_find(root, "Eth0"), nullptr);
	EXPECT_STREQ(value_node_find(root, "ETH0")->name, "ETH0");
}

TEST_F(ValueNode, FindOrAddReturnsExistingNodeUntouched)
{
	struct value_node *n = value_node_add(root, "gw", "v");

	EXPECT_EQ(value_node_find_or_add(root, "gw"), n);
	EXPECT_STREQ(n->value, "v");
	EXPECT_EQ(child_names(root).size(), 1u);

	struct value_node *added = value_node_find_or_add(root, "new");
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(added->value, nullptr);
	EXPECT_EQ(child_names(root), (std::vector<std::string>{"gw", "new"}));
}

TEST_F(ValueNode, ValueIsCopiedAndEmptyValueIsAValue)
{
	char buf[8] = "first";
	struct value_node *n = value_node_add(root, "a", buf);
	strcpy(buf, "other");

	EXPECT_STREQ(n->value, "first");
	EXPECT_EQ(talloc_parent(n->value), n);

	struct value_node *empty = value_node_add(root, "b", "");
	ASSERT_NE(empty->value, nullptr);
	EXPECT_STREQ(empty->value, "");
}

TEST_F(ValueNode, FindByIdxReturnsFirstMatchInInsertionOrder)
{
	struct value_node *a = value_node_add(root, "a", nullptr);
	struct value_node *b = value_node_add(root, "b", nullptr);
	struct value_node *c = value_node_add(root, "c", nullptr);
	a->idx = 7;
	c->idx = 3;

	EXPECT_EQ(value_node_find_by_idx(root, 0), b);
	EXPECT_EQ(value_node_find_by_idx(root, 3), c);
	EXPECT_EQ(value_node_find_by_idx(root, 7), a);
	EXPECT_EQ(value_node_find_by_idx(root, -1), nullptr);
}

TEST_F(ValueNode, DeletingAChildKeepsSiblingOrderAndPoisonsIt)
{
	value_node_add(root, "a", nullptr);
	struct value_node *b = value_node_add(root, "b", "x");
	value_node_add(b, "deep", "y");
	value_node_add(root, "c", nullptr);
	const size_t blocks = talloc_total_blocks(root);

	value_node_del(b);
	EXPECT_EQ(child_names(root), (std::vector<std::string>{"a", "c"}));
	/* b, its value, its child and the child's value */
	EXPECT_EQ(talloc_total_blocks(root), blocks - 4);
}

/* Nodes freed so far that carried a marker. */
unsigned marked_freed;

int count_marker_freed(int *)
{
	marked_freed++;
	return 0;
}

/* Hangs a block under `node` that counts its freeing: it goes when the node goes. */
void mark(struct value_node *node)
{
	int *marker = talloc(node, int);

	ASSERT_NE(marker, nullptr);
	talloc_set_destructor(marker, count_marker_freed);
}

TEST_F(ValueNode, DeletingTheRootFreesTheWholeTree)
{
	struct value_node *a = value_node_add(root, "a", "1");
	struct value_node *b = value_node_add(a, "b", "2");
	struct value_node *c = value_node_add(root, "c", nullptr);
	for (struct value_node *node : {root, a, b, c})
		mark(node);
	marked_freed = 0;

	value_node_del(root);
	root = nullptr; /* TearDown checks that nothing is left at the top level */
	EXPECT_EQ(marked_freed, 4u) << "the root, a, b below a, and c";
}

/* The families of a node's figures, in the order they were hung. */
std::vector<enum hwatch_metric> figure_families(const struct value_node *node)
{
	std::vector<enum hwatch_metric> families;

	for (const struct value_figure *f = node->figures; f; f = f->next)
		families.push_back(f->family);
	return families;
}

TEST_F(ValueNode, FiguresAreRefusedWithTheirNodeAndNeverTwiceInOneFamily)
{
	struct value_node *up = value_node_add(root, "up", "true");

	value_node_figure(up, METRIC_NETDEV_UP, 1);
	value_node_figure(up, METRIC_NETDEV_UP, 0);
	value_node_figure(up, METRIC_NETDEV_RUNNING, 0);
	EXPECT_EQ(figure_families(up),
	          (std::vector<enum hwatch_metric>{METRIC_NETDEV_UP, METRIC_NETDEV_RUNNING}));
	EXPECT_EQ(up->figures->number, 1) << "the first figure of a family stays";
	EXPECT_EQ(up->figures->kind, FIGURE_NUMBER);

	/* The name is taken: the node is refused, and the figures hung on it with it. */
	value_node_figure(value_node_add(root, "up", "false"), METRIC_NETDEV_UP, 0);
	value_node_figure_text(value_node_add(root, "up", "false"), METRIC_FILE_VALUE);
	EXPECT_EQ(figure_families(up),
	          (std::vector<enum hwatch_metric>{METRIC_NETDEV_UP, METRIC_NETDEV_RUNNING}));

	/* Figures with texts of their own differ by them; the texts are copies. */
	std::string version = "1.0";
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, version.c_str());
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, "1.1");
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, "1.0");
	version = "x.y";
	ASSERT_EQ(figure_families(root),
	          (std::vector<enum hwatch_metric>{METRIC_BUILD_INFO, METRIC_BUILD_INFO}));
	EXPECT_STREQ(root->figures->texts[0], "1.0");
	EXPECT_STREQ(root->figures->next->texts[0], "1.1");
	EXPECT_EQ(root->figures->texts[1], nullptr);

	struct value_node *text = value_node_add(root, "f", "42");
	value_node_figure_text(text, METRIC_FILE_VALUE);
	ASSERT_NE(text->figures, nullptr);
	EXPECT_EQ(text->figures->kind, FIGURE_TEXT);
	/* TearDown's block count shows the figures freed with the tree. */
}

/* The texts of a node's figures, "family:text0,text1,text2" each, in the order they were hung. */
std::vector<std::string> figure_texts(const struct value_node *node)
{
	std::vector<std::string> texts;

	for (const struct value_figure *f = node->figures; f; f = f->next) {
		std::string t = std::to_string(f->family) + ":";
		for (unsigned int i = 0; i < VALUE_FIGURE_TEXTS && f->texts[i]; i++)
			t += (i ? "," : "") + std::string(f->texts[i]);
		texts.push_back(t);
	}
	return texts;
}

TEST_F(ValueNode, ManyFiguresWithTextsOnOneNodeStayUniqueAndInOrder)
{
	struct value_node *dev = value_node_add(root, "eth0", nullptr);
	std::vector<std::string> want;

	/* Beyond the walk's length on one node, past the one that crosses it, in two rounds: the
	 * second adds nothing. Figures alike but for a later text, or but for the family, differ.
	 */
	for (int round = 0; round < 2; round++) {
		value_node_figure(dev, METRIC_NETDEV_CARRIER, round);
		for (int i = 0; i < 40; i++) {
			const std::string address = "10.0.0." + std::to_string(i);
			value_node_figure_labelled(dev, METRIC_NETDEV_ADDRESS_INFO, 1, "inet",
			                           address.c_str(), "24");
			value_node_figure_labelled(dev, METRIC_NETDEV_ADDRESS_INFO, 1, "inet",
			                           address.c_str(), "32");
			value_node_figure_labelled(dev, METRIC_NETDEV_PRESENT, 1, address.c_str());
			value_node_figure_labelled(dev, METRIC_NETDEV_PRESENT, 1, "inet",
			                           address.c_str());
			value_node_figure(dev, METRIC_NETDEV_MTU, i);
			if (round == 0) {
				const std::string f = std::to_string(METRIC_NETDEV_ADDRESS_INFO) +
				                      ":inet," + address + ",";
				const std::string p = std::to_string(METRIC_NETDEV_PRESENT) + ":";
				if (i == 0)
					want.push_back(std::to_string(METRIC_NETDEV_CARRIER) + ":");
				want.push_back(f + "24");
				want.push_back(f + "32");
				want.push_back(p + address);
				want.push_back(p + "inet," + address);
				if (i == 0)
					want.push_back(std::to_string(METRIC_NETDEV_MTU) + ":");
			}
		}
	}
	EXPECT_EQ(figure_texts(dev), want);
	EXPECT_EQ(dev->figures->number, 0) << "the first figure of a family stays";
	/* The one just past the last one counted in. */
	EXPECT_EQ(dev->last_figure->next, nullptr);
	EXPECT_STREQ(dev->last_figure->texts[1], "10.0.0.39");
}

/* A figure that its family cannot render ends the process where it is hung: a text that is no
 * number is a sample of the family after its own, which only the families that take text have as
 * their info family (the last family has none at all), and a histogram family renders only
 * buckets, as no other family does. */
TEST_F(ValueNode, FiguresOfAKindTheirFamilyDoesNotRenderEndTheProcess)
{
	struct value_node *text = value_node_add(root, "f", "word");
	const double bounds[] = {0.001};
	uint64_t counts[] = {1, 2};
	const struct value_histogram histogram = {bounds, 1, counts, 0.5};

	for (const enum hwatch_metric family : {METRIC_START_TIME, METRIC_LOAD1})
		EXPECT_DEATH(value_node_figure_text(text, family),
		             "Assert failed metric_family_takes_text");
	EXPECT_DEATH(value_node_figure(text, METRIC_PING_RTT, 1),
	             "Assert failed !metric_family_is_histogram");
	EXPECT_DEATH(value_node_figure_histogram(text, METRIC_PING_SENT, &histogram),
	             "Assert failed metric_family_is_histogram");
}

TEST_F(ValueNode, ManyChildrenStayUniqueOrderedAndFindableAcrossDeletions)
{
	/* 1,000 children, past any walking length; names kept alive in a vector of the test. */
	std::vector<std::string> names;
	for (unsigned i = 0; i < 1000; i++)
		names.push_back("n" + std::to_string((i * 7919) % 1000));
	std::vector<struct value_node *> nodes;
	for (const std::string &name : names)
		nodes.push_back(value_node_add(root, name.c_str(), name.c_str()));

	const std::string copy = names[500]; /* another pointer, the same text */
	EXPECT_EQ(value_node_add(root, copy.c_str(), "dup"), nullptr) << "still refused";
	EXPECT_EQ(value_node_find_or_add(root, copy.c_str()), nodes[500]);
	EXPECT_EQ(value_node_find(root, "N500"), nullptr);

	/* Drop every third child; the others keep their order and are still found by name. */
	std::vector<std::string> kept;
	for (unsigned i = 0; i < names.size(); i++) {
		if (i % 3 == 0) {
			value_node_del(nodes[i]);
			nodes[i] = nullptr;
		} else {
			kept.push_back(names[i]);
		}
	}
	EXPECT_EQ(child_names(root), kept);
	for (unsigned i = 0; i < names.size(); i++) {
		const std::string probe = names[i];
		EXPECT_EQ(value_node_find(root, probe.c_str()), nodes[i]) << probe;
	}
	/* A dropped name can come back, at the end of the order. */
	struct value_node *again = value_node_add(root, names[0].c_str(), "again");
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(value_node_find(root, names[0].c_str()), again);
	EXPECT_EQ(child_names(root).back(), names[0]);
}

/* The first child with `idx` by a plain walk: what value_node_find_by_idx must give. */
struct value_node *first_with_idx(struct value_node *parent, int32_t idx)
{
	struct value_node *child;

	llist_for_each_entry(child, &parent->children, list)
		if (child->idx == idx)
			return child;
	return nullptr;
}

TEST_F(ValueNode, FindByIdxAmongManyChildrenGivesTheFirstThroughChangesAndDeletions)
{
	std::vector<std::string> names;
	for (unsigned i = 0; i < 300; i++)
		names.push_back("d" + std::to_string(i));
	std::vector<struct value_node *> nodes;
	/* Some get their idx before the parent has many children, the rest after. */
	for (unsigned i = 0; i < names.size(); i++) {
		nodes.push_back(value_node_add(root, names[i].c_str(), nullptr));
		value_node_set_idx(nodes[i], (int32_t)(i % 100) + 1); /* each idx three times */
	}
	/* Changes: a first holder moves away (the next one takes over), one moves in front. */
	value_node_set_idx(nodes[0], 500);
	value_node_set_idx(nodes[250], 2);
	value_node_set_idx(nodes[299], 0);
	/* Deletions of a first holder, of a later one and of the only one. */
	value_node_del(nodes[1]);
	value_node_del(nodes[202]);
	value_node_del(nodes[0]);

	for (int32_t idx : {0, 1, 2, 3, 51, 100, 101, 500, -1}) {
		EXPECT_EQ(value_node_find_by_idx(root, idx), first_with_idx(root, idx)) << idx;
	}
	EXPECT_EQ(value_node_find_by_idx(root, 1), nodes[100]) << "d0 left idx 1 for d100";
	EXPECT_EQ(value_node_find_by_idx(root, 2), nodes[101]) << "d1 is gone; d101 comes first";
	EXPECT_EQ(value_node_find_by_idx(root, 500), nullptr);
}

} // namespace
