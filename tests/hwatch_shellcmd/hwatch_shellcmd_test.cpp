/* Unit tests of the shell command probe: its records, the signal state its commands start with,
 * a failed start, and a poll whose node is refused. */
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_shellcmd.h"
#include "tempdir.h"
#include "value_node.h"

namespace
{

class shellcmd_probe : public testing::Test
{
      protected:
	void SetUp() override
	{
		hwatch_state_alloc();
		parent_ = value_node_add(nullptr, "shellcmd", nullptr);
	}
	void TearDown() override
	{
		value_node_del(parent_);
		talloc_free(g_oss);
		g_oss = nullptr;
	}

	/* Runs `text` once; the leaf's value. */
	std::string run(const char *text)
	{
		struct hwatch_shellcmd *cmd = hwatch_shellcmd_add("cmd", text);
		struct value_node *leaf;

		hwatch_shellcmd_run(cmd, parent_);
		leaf = value_node_find(parent_, "cmd");
		std::string value = leaf && leaf->value ? leaf->value : "(no leaf)";
		if (leaf)
			value_node_del(leaf);
		hwatch_shellcmd_destroy(cmd);
		return value;
	}

	struct value_node *parent_ = nullptr;
};

TEST_F(shellcmd_probe, RecordsOwnTheirTextsAndLeaveNothingBehind)
{
	struct hwatch_shellcmd *b = hwatch_shellcmd_add("b", "echo b");
	struct hwatch_shellcmd *a = hwatch_shellcmd_add("a", "echo a");

	ASSERT_TRUE(a && b);
	EXPECT_STREQ(talloc_get_name(a), "struct hwatch_shellcmd");
	EXPECT_EQ(talloc_parent(a), g_oss);
	EXPECT_EQ(talloc_parent(a->cmd_name), a);
	EXPECT_EQ(talloc_parent(a->cmd_text), a);
	EXPECT_EQ(hwatch_shellcmd_find("a"), a);
	EXPECT_EQ(hwatch_shellcmd_find("B"), nullptr) << "names compare case-sensitively";

	/* A duplicate is refused and the first text stays. */
	EXPECT_EQ(hwatch_shellcmd_add("a", "echo other"), nullptr);
	EXPECT_STREQ(hwatch_shellcmd_find("a")->cmd_text, "echo a");
	EXPECT_EQ(llist_entry(g_oss->shellcmds.next, struct hwatch_shellcmd, list), b);

	hwatch_shellcmd_destroy(a);
	hwatch_shellcmd_destroy(b);
	EXPECT_TRUE(llist_empty(&g_oss->shellcmds));
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u) << "only the state record is left";
}

/* The monitor ignores SIGPIPE; its commands must not inherit that, or a writer whose reader
 * stops would see EPIPE instead of ending. */
TEST_F(shellcmd_probe, CommandStartsWithDefaultSigpipeAndMonitorKeepsItsOwn)
{
	struct sigaction ignore = {}, saved, now;

	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, &saved);

	const std::string status = run("grep '^SigIgn:' /proc/self/status");

	sigaction(SIGPIPE, &saved, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN) << "the probe put the monitor's disposition back";
	ASSERT_EQ(status.rfind("SigIgn:", 0), 0u) << status;
	const unsigned long long ignored = std::stoull(status.substr(7), nullptr, 16);
	EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST_F(shellcmd_probe, FailedStartReportsErrno)
{
	struct rlimit saved, low;

	/* Every descriptor below the lowest free one is taken: with the limit there, no pipe. */
	const int lowest_free = open("/dev/null", O_RDONLY);
	ASSERT_GE(lowest_free, 0);
	close(lowest_free);
	getrlimit(RLIMIT_NOFILE, &saved);
	low = saved;
	low.rlim_cur = (rlim_t)lowest_free;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

	const std::string value = run("echo never");

	setrlimit(RLIMIT_NOFILE, &saved);
	EXPECT_EQ(value, "<popen failed (" + std::to_string(EMFILE) + ")>");
}

TEST_F(shellcmd_probe, RefusedNodeRunsCommandsButMakesNoStrayRoot)
{
	temp_dir dir;
	const std::string mark = dir.file("ran");
	hwatch_shellcmd_add("touch", ("touch " + mark + "; echo done").c_str());

	/* Top-level blocks are counted only while null tracking is on. */
	talloc_enable_null_tracking();
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	value_node_add(root, "shellcmd", "taken");
	const size_t blocks = talloc_total_blocks(nullptr);

	EXPECT_EQ(hwatch_shellcmd_poll(root), 0);
	EXPECT_EQ(talloc_total_blocks(nullptr), blocks);
	EXPECT_EQ(llist_count(&root->children), 1u);
	EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the command still ran";
	value_node_del(root);
}

} // namespace
