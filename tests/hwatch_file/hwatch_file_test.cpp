/* Unit tests of the file probe's watcher records and of a poll whose node is refused. */
#include <string>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_file.h"
#include "probe_test.h"
#include "tempdir.h"
#include "value_node.h"

namespace
{

using file_probe = probe_state_test;

TEST_F(file_probe, RecordsOwnTheirTextsAndLeaveNothingBehind)
{
	struct hwatch_file *b = hwatch_file_add(g_oss, "b", "/path/b");
	struct hwatch_file *a = hwatch_file_add(g_oss, "a", "/path/a");

	ASSERT_TRUE(a && b);
	EXPECT_STREQ(talloc_get_name(a), "struct hwatch_file");
	EXPECT_EQ(talloc_parent(a), g_oss);
	EXPECT_EQ(talloc_parent(a->watch_name), a);
	EXPECT_EQ(talloc_parent(a->file_path), a);
	EXPECT_EQ(hwatch_file_find(g_oss, "a"), a);
	EXPECT_EQ(hwatch_file_find(g_oss, "b"), b);
	EXPECT_EQ(hwatch_file_find(g_oss, "A"), nullptr) << "names compare case-sensitively";

	/* A duplicate is refused and the first path stays. */
	EXPECT_EQ(hwatch_file_add(g_oss, "a", "/path/other"), nullptr);
	EXPECT_STREQ(hwatch_file_find(g_oss, "a")->file_path, "/path/a");
	EXPECT_EQ(llist_count(&g_oss->files), 2u);

	/* Configuration order is kept. */
	EXPECT_EQ(llist_entry(g_oss->files.next, struct hwatch_file, list), b);

	hwatch_file_destroy(g_oss, a);
	hwatch_file_destroy(g_oss, b);
	EXPECT_TRUE(llist_empty(&g_oss->files));
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u) << "only the state record is left";
}

TEST_F(file_probe, RefusedNodeReportsNothingAndMakesNoStrayRoot)
{
	temp_dir dir;
	hwatch_file_add(g_oss, "w", dir.write("f", "line\n").c_str());

	/* Top-level blocks are counted only while null tracking is on. */
	talloc_enable_null_tracking();
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	value_node_add(root, "file", "taken");
	const size_t blocks = talloc_total_blocks(nullptr);

	EXPECT_EQ(hwatch_file_poll(root), 0);
	EXPECT_EQ(talloc_total_blocks(nullptr), blocks);
	EXPECT_EQ(llist_count(&root->children), 1u);
	value_node_del(root);
}

} // namespace
