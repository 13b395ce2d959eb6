/* Tests of the report printer: indentation by depth, and a node with a value hiding children. */
#include <gtest/gtest.h>

#include "probe_test.h"
#include "value_node.h"

namespace
{

// Each tree is built by hand, the node returned by value_node_add serving as the parent of the
// next level, and the printed text is compared whole, so order, spaces and line ends all count.
TEST(Report, IndentsByTwoPerLevelInInsertionOrder)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *gw = value_node_add(root, "gw1", nullptr);
	value_node_add(gw, "x", "1");
	// An empty value still counts as a value: its line keeps the colon and the space, where a null
	// one prints the bare name.
	value_node_add(gw, "y", "");
	struct value_node *dev =
	    value_node_add(value_node_add(root, "netdev", nullptr), "lo", nullptr);
	value_node_add(dev, "up", "true");

	EXPECT_EQ(report_text(root), "root\n"
	                             "  gw1\n"
	                             "    x: 1\n"
	                             "    y: \n"
	                             "  netdev\n"
	                             "    lo\n"
	                             "      up: true\n");
	value_node_del(root);
}

TEST(Report, NodeWithValueIsOneLineAndHidesItsChildren)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	// Passed to printf as a format, the "% s" in this value would be read as a conversion.
	struct value_node *leaf = value_node_add(root, "status", "up: and % signs");
	value_node_add(leaf, "hidden", "never printed");

	EXPECT_EQ(report_text(root), "root\n"
	                             "  status: up: and % signs\n");
	value_node_del(root);
}

} // namespace
