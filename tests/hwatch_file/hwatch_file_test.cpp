/* Unit tests of the file probe's watcher records and of a poll whose node is refused. */
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(file_probe, ReadableWhenTheFileCouldBeOpenedAndRead)
{
	temp_dir dir;
	const std::string fifo = dir.file("fifo"), written = dir.file("written");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(written.c_str(), 0600), 0);
	/* A writer that has written nothing: a read finds nothing yet. */
	const int writer = open(written.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	const struct {
		const char *name;
		std::string path;
		const char *value;
		int readable;
	} cases[] = {
	    {"line", dir.write("line", "42\n"), "42", 1},
	    {"empty", dir.write("empty", ""), "<EMPTY>", 1},
	    {"missing", dir.file("missing"), "<NOTFOUND>", 0},
	    {"dir", dir.path(), "<EMPTY>", 0},
	    {"fifo", fifo, "<EMPTY>", 1},
	    {"written", written, "<EMPTY>", 1},
	};
	std::string report = "root\n  file\n", readable;
	for (const auto &c : cases) {
		ASSERT_NE(hwatch_file_add(g_oss, c.name, c.path.c_str()), nullptr);
		report += std::string("    ") + c.name + ": " + c.value + "\n";
		readable += std::string("hostwatch_file_readable{name=\"") + c.name + "\"} " +
		            std::to_string(c.readable) + "\n";
	}
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(hwatch_file_poll(root), 0);
	EXPECT_EQ(report_text(root), report);
	const std::string samples = report_samples(root);
	EXPECT_EQ(samples.substr(0, readable.size()), readable) << samples;
	value_node_del(root);
	close(writer);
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
