/* Unit tests of the file probe's watcher records, of the leaf and figures a poll makes of a file
 * (its first line, whether it could be read), and of a poll whose node is refused. */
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
	// "b" goes in before "a", so that the order check below can tell configuration order from
	// sorted order.
	struct hwatch_file *b = hwatch_file_add(g_oss, "b", "/path/b");
	struct hwatch_file *a = hwatch_file_add(g_oss, "a", "/path/a");

	ASSERT_TRUE(a && b);
	EXPECT_STREQ(talloc_get_name(a), "struct hwatch_file");
	EXPECT_EQ(talloc_parent(a), g_oss);
	// Both texts hang below the record in the talloc tree, so freeing the record frees them with
	// it.
	EXPECT_EQ(talloc_parent(a->watch_name), a);
	EXPECT_EQ(talloc_parent(a->file_path), a);
	EXPECT_EQ(hwatch_file_find(g_oss, "a"), a);
	EXPECT_EQ(hwatch_file_find(g_oss, "b"), b);
	EXPECT_EQ(hwatch_file_find(g_oss, "A"), nullptr) << "names compare case-sensitively";

	/* A duplicate is refused and the first path stays. */
	EXPECT_EQ(hwatch_file_add(g_oss, "a", "/path/other"), nullptr);
	// The refused call must neither replace the path nor link a second record; the count of two
	// below covers the latter.
	EXPECT_STREQ(hwatch_file_find(g_oss, "a")->file_path, "/path/a");
	EXPECT_EQ(llist_count(&g_oss->files), 2u);

	/* Configuration order is kept. */
	EXPECT_EQ(llist_entry(g_oss->files.next, struct hwatch_file, list), b);

	hwatch_file_destroy(g_oss, a);
	hwatch_file_destroy(g_oss, b);
	EXPECT_TRUE(llist_empty(&g_oss->files));
	// talloc counts the context itself, so one block means g_oss alone. A text or record still
	// attached to it would raise the count.
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u) << "only the state record is left";
}

/* The input is the file's content, null when the path does not exist. The watcher is called
 * "w\"1": its label is escaped. */
const leaf_case leaf_cases[] = {
    {"a first line that is a number is the number", "42\nnext\n", "42",
     "hostwatch_file_readable{name=\"w\\\"1\"} 1\n"
     "hostwatch_file_value{name=\"w\\\"1\"} 42\n"},
    {"a carriage return left before the newline makes it text", "42\r\n", "42\r",
     "hostwatch_file_readable{name=\"w\\\"1\"} 1\n"
     "hostwatch_file_info{name=\"w\\\"1\",value=\"42\r\"} 1\n"},
    {"a text is the info's label, escaped", "C:\\dir \"x\"\n", "C:\\dir \"x\"",
     "hostwatch_file_readable{name=\"w\\\"1\"} 1\n"
     "hostwatch_file_info{name=\"w\\\"1\",value=\"C:\\\\dir \\\"x\\\"\"} 1\n"},
    {"an empty file: its marker is the text", "", "<EMPTY>",
     "hostwatch_file_readable{name=\"w\\\"1\"} 1\n"
     "hostwatch_file_info{name=\"w\\\"1\",value=\"<EMPTY>\"} 1\n"},
    {"a path that does not exist: its marker is the text", nullptr, "<NOTFOUND>",
     "hostwatch_file_readable{name=\"w\\\"1\"} 0\n"
     "hostwatch_file_info{name=\"w\\\"1\",value=\"<NOTFOUND>\"} 1\n"},
};

// Each row is polled alone, and both the text report and the metric samples are made from the same
// tree. The text shows the name as it is, w"1, while the samples escape its quote.
TEST_F(file_probe, FirstLineIsTheLeafAndItsFigure)
{
	for (const leaf_case &c : leaf_cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		// A null input differs from an empty one: "" creates an empty file, null leaves the path
		// without a file.
		const std::string path = c.input ? dir.write("f", c.input) : dir.file("missing");
		struct hwatch_file *file = hwatch_file_add(g_oss, "w\"1", path.c_str());
		ASSERT_NE(file, nullptr);
		struct value_node *root = value_node_add(nullptr, "root", nullptr);

		EXPECT_EQ(hwatch_file_poll(root), 0);
		EXPECT_EQ(report_text(root),
		          std::string("root\n  file\n    w\"1: ") + c.value + "\n");
		EXPECT_EQ(report_samples(root), c.samples);
		value_node_del(root);
		// Every row uses the same watcher name, so the record has to go before the next row, or
		// the next add would be refused as a duplicate.
		hwatch_file_destroy(g_oss, file);
	}
}

// A directory and an empty file both show <EMPTY>, and only the readable figure tells them apart:
// 0 for the directory, whose read fails, and 1 for the file.
TEST_F(file_probe, ReadableWhenTheFileCouldBeOpenedAndRead)
{
	temp_dir dir;
	const std::string fifo = dir.file("fifo"), written = dir.file("written");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(written.c_str(), 0600), 0);
	/* A writer that has written nothing: a read finds nothing yet. */
	const int writer = open(written.c_str(), O_RDWR | O_CLOEXEC);
	// On Linux a read-write open of a FIFO succeeds at once, without waiting for another process
	// at the other end.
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
	// Both expected texts are built in the order of the rows, which is the order in which the
	// watchers are added.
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
	// Only the start of the samples is compared. The readable lines of all the watchers come
	// first, as one block, and the value and info lines behind them are left to the test above.
	EXPECT_EQ(samples.substr(0, readable.size()), readable) << samples;
	value_node_del(root);
	// The descriptor has to stay open until the poll is over; closed earlier, "written" would be a
	// second FIFO without a writer.
	close(writer);
}

TEST_F(file_probe, RefusedNodeReportsNothingAndMakesNoStrayRoot)
{
	temp_dir dir;
	// A watcher must exist, or the poll would have no reason to add a node at all.
	hwatch_file_add(g_oss, "w", dir.write("f", "line\n").c_str());

	/* Top-level blocks are counted only while null tracking is on. */
	talloc_enable_null_tracking();
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	// This leaf takes the name the poll needs for its own node, so the poll's attempt to add
	// "file" is refused.
	value_node_add(root, "file", "taken");
	// Counted after the tree is built, so that any difference after the poll is the poll's own. A
	// null parent makes a new root, as in the call above; were the refused node passed on as a
	// parent, the leaf would become a top-level block and show in this count.
	const size_t blocks = talloc_total_blocks(nullptr);

	// A refused node is no failure of the poll: it still returns 0.
	EXPECT_EQ(hwatch_file_poll(root), 0);
	EXPECT_EQ(talloc_total_blocks(nullptr), blocks);
	// The one child is the "taken" leaf from above.
	EXPECT_EQ(llist_count(&root->children), 1u);
	value_node_del(root);
}

} // namespace
