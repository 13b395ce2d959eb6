/* Unit tests of the shell command probe: its records, the leaf and figures of a command's run
 * (output, status, duration, time-outs), the signal state its commands start with, failed starts,
 * the time-out and its configuration, and a poll whose node is refused. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_shellcmd.h"
#include "probe_test.h"
#include "tempdir.h"
#include "value_node.h"
#include "vorn/application.h"
#include "vty/command.h"

namespace
{

/* Runs one configuration line in the top-level node. */
enum cmd_status configure(const std::string &line)
{
	return shell_terminal().run(line);
}

class shellcmd_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_shell_once(hwatch_shellcmd_init);
		probe_state_test::SetUp();
		parent_ = value_node_add(nullptr, "shellcmd", nullptr);
	}
	void TearDown() override
	{
		value_node_del(parent_);
		probe_state_test::TearDown();
	}

	/* Runs `cmd` once; its leaf's value, and the samples of the leaf's figures in `samples`. */
	std::string cycle(struct hwatch_shellcmd *cmd, std::string *samples = nullptr)
	{
		hwatch_shellcmd_run(cmd, parent_);
		struct value_node *leaf = value_node_find(parent_, cmd->cmd_name);
		std::string value = leaf && leaf->value ? leaf->value : "(no leaf)";
		if (samples)
			*samples = report_samples(parent_);
		if (leaf)
			value_node_del(leaf);
		return value;
	}

	/* Runs `text` once as the command "cmd"; the leaf's value (and its samples). */
	std::string run(const char *text, std::string *samples = nullptr)
	{
		struct hwatch_shellcmd *cmd = hwatch_shellcmd_add(g_oss, "cmd", text);
		std::string value = cycle(cmd, samples);

		hwatch_shellcmd_destroy(g_oss, cmd);
		return value;
	}

	struct value_node *parent_ = nullptr;
};

TEST_F(shellcmd_probe, RecordsOwnTheirTextsAndLeaveNothingBehind)
{
	struct hwatch_shellcmd *b = hwatch_shellcmd_add(g_oss, "b", "echo b");
	struct hwatch_shellcmd *a = hwatch_shellcmd_add(g_oss, "a", "echo a");

	ASSERT_TRUE(a && b);
	EXPECT_STREQ(talloc_get_name(a), "struct hwatch_shellcmd");
	EXPECT_EQ(talloc_parent(a), g_oss);
	EXPECT_EQ(talloc_parent(a->cmd_name), a);
	EXPECT_EQ(talloc_parent(a->cmd_text), a);
	EXPECT_EQ(hwatch_shellcmd_find(g_oss, "a"), a);
	EXPECT_EQ(hwatch_shellcmd_find(g_oss, "B"), nullptr) << "names compare case-sensitively";

	/* A duplicate is refused and the first text stays. */
	EXPECT_EQ(hwatch_shellcmd_add(g_oss, "a", "echo other"), nullptr);
	EXPECT_STREQ(hwatch_shellcmd_find(g_oss, "a")->cmd_text, "echo a");
	EXPECT_EQ(llist_entry(g_oss->shellcmds.next, struct hwatch_shellcmd, list), b);

	hwatch_shellcmd_destroy(g_oss, a);
	hwatch_shellcmd_destroy(g_oss, b);
	EXPECT_TRUE(llist_empty(&g_oss->shellcmds));
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u) << "only the state record is left";
}

const leaf_case leaf_cases[] = {
    {"output that is a number is the number", "echo 42", "42",
     "hostwatch_shellcmd_value{name=\"cmd\"} 42\n"},
    {"a carriage return makes it text", "printf '42\\r'", "42\r",
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"42\r\"} 1\n"},
    {"two lines are text, the newline escaped in the label", "printf '1\\n2\\n'", "1\n2",
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"1\\n2\"} 1\n"},
    {"no output: its marker is the text", "true", "<EMPTY>",
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"<EMPTY>\"} 1\n"},
};

/* The samples of the output's own figure, without those of how the run ended. */
std::string output_samples(const std::string &samples)
{
	std::istringstream lines(samples);
	std::string output;

	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("hostwatch_shellcmd_value{", 0) == 0 ||
		    line.rfind("hostwatch_shellcmd_info{", 0) == 0)
			output += line + "\n";
	}
	return output;
}

TEST_F(shellcmd_probe, OutputIsTheLeafAndItsFigure)
{
	for (const leaf_case &c : leaf_cases) {
		SCOPED_TRACE(c.why);
		std::string samples;

		EXPECT_EQ(run(c.input, &samples), c.value);
		EXPECT_EQ(output_samples(samples), c.samples);
	}
}

/* The monitor ignores some signals and may block others; its commands must inherit neither (an
 * ignored SIGPIPE would make a writer whose reader stops see EPIPE instead of ending). */
TEST_F(shellcmd_probe, CommandStartsWithNoSignalIgnoredOrBlockedAndMonitorKeepsItsOwn)
{
	struct sigaction saved, now;
	sigset_t usr1, saved_mask;

	sigaction(SIGPIPE, nullptr, &saved);
	vorn_init_ignore_signals();
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, &saved_mask);

	const std::string status = run("grep -E '^Sig(Blk|Ign):' /proc/self/status");

	sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	sigaction(SIGPIPE, &saved, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN) << "the monitor keeps its own disposition";
	EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

/* `samples` with the number of the duration sample replaced by "D", and that number in
 * `*duration` (-1 without one). */
std::string duration_masked(const std::string &samples, double *duration)
{
	static const std::regex sample("(hostwatch_shellcmd_duration_seconds\\{[^}]*\\} )(\\S+)\n");
	std::smatch m;

	*duration = -1;
	if (!std::regex_search(samples, m, sample))
		return samples;
	*duration = std::stod(m[2]);
	return m.prefix().str() + m[1].str() + "D\n" + m.suffix().str();
}

struct figures_case {
	const char *why;
	const char *text;
	const char *value;
	double min_duration; /* seconds the command takes at least */
	std::string samples; /* the duration's number as D */
};

const figures_case figures_cases[] = {
    {"exit 0 with a number", "echo 42", "42", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_value{name=\"cmd\"} 42\n"},
    {"exit 3 with a text: it ran to its end all the same", "echo out; exit 3", "out", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 3\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"out\"} 1\n"},
    {"a program the shell cannot find: its 127", "/nonexistent/program 2>/dev/null", "<EMPTY>", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 127\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"<EMPTY>\"} 1\n"},
    {"ended by SIGTERM: 128 + 15", "echo -7.5; kill -TERM $$", "-7.5", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 143\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_value{name=\"cmd\"} -7.5\n"},
    {"a pause: the duration until the shell's end", "sleep 0.3", "<EMPTY>", 0.3,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"<EMPTY>\"} 1\n"},
};

TEST_F(shellcmd_probe, FiguresGiveHowTheCommandEndedAndItsDuration)
{
	for (const auto &c : figures_cases) {
		SCOPED_TRACE(c.why);
		std::string samples;
		double duration;

		EXPECT_EQ(run(c.text, &samples), c.value);
		EXPECT_EQ(duration_masked(samples, &duration), c.samples);
		EXPECT_GE(duration, c.min_duration);
		EXPECT_LT(duration, c.min_duration + 5) << "seconds, not milliseconds";
	}
}

/* The command times out until a flag file appears: each time-out is counted on the command's
 * record, and a run that ends in time is ok again with the count kept. */
TEST_F(shellcmd_probe, TimeOutsAreCountedAcrossCyclesWithTheTimeOutAsDuration)
{
	temp_dir dir;
	const std::string flag = dir.file("flag");
	struct hwatch_shellcmd *cmd = hwatch_shellcmd_add(
	    g_oss, "cmd", ("echo partial; [ -e " + flag + " ] && exit 4; sleep 1000").c_str());
	std::string samples;

	ASSERT_EQ(configure("shellcmd-timeout 1"), CMD_STATUS_OK);
	for (const char *count : {"1", "2"}) {
		SCOPED_TRACE(count);
		EXPECT_EQ(cycle(cmd, &samples), "<TIMEOUT>");
		EXPECT_EQ(samples,
		          std::string("hostwatch_shellcmd_ok{name=\"cmd\"} 0\n"
		                      "hostwatch_shellcmd_exit_status{name=\"cmd\"} 137\n"
		                      "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} 1\n"
		                      "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} ") +
		              count +
		              "\n"
		              "hostwatch_shellcmd_info{name=\"cmd\",value=\"<TIMEOUT>\"} 1\n");
	}
	dir.write("flag", "");
	double duration;
	EXPECT_EQ(cycle(cmd, &samples), "partial");
	EXPECT_EQ(duration_masked(samples, &duration),
	          "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
	          "hostwatch_shellcmd_exit_status{name=\"cmd\"} 4\n"
	          "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
	          "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 2\n"
	          "hostwatch_shellcmd_info{name=\"cmd\",value=\"partial\"} 1\n");
	EXPECT_LT(duration, 1) << "its own duration, not the time-out";
	hwatch_shellcmd_destroy(g_oss, cmd);
}

struct failed_start_case {
	const char *why;
	int descriptors_left; /* free descriptors below the limit */
};

const failed_start_case failed_start_cases[] = {
    {"no descriptor for the output pipe", 0},
    {"the output pipe, but no descriptors for the error pipe", 2},
    {"both pipes, but no descriptor to await the command's end", 4},
};

/* No process ran: there is no exit status or duration to give, only the failure. */
TEST_F(shellcmd_probe, FailedStartReportsErrnoAndLeavesNoChild)
{
	struct rlimit saved, low;

	/* Every descriptor below the lowest free one is taken. */
	const int lowest_free = open("/dev/null", O_RDONLY);
	ASSERT_GE(lowest_free, 0);
	close(lowest_free);
	getrlimit(RLIMIT_NOFILE, &saved);
	for (const auto &c : failed_start_cases) {
		SCOPED_TRACE(c.why);
		low = saved;
		low.rlim_cur = (rlim_t)(lowest_free + c.descriptors_left);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

		std::string samples;
		const std::string value = run("echo never", &samples);

		setrlimit(RLIMIT_NOFILE, &saved);
		EXPECT_EQ(value, "<popen failed (" + std::to_string(EMFILE) + ")>");
		EXPECT_EQ(samples, "hostwatch_shellcmd_ok{name=\"cmd\"} 0\n"
		                   "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
		                   "hostwatch_shellcmd_info{name=\"cmd\",value=\"<popen failed (" +
		                       std::to_string(EMFILE) + ")>\"} 1\n");
		errno = 0;
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
		EXPECT_EQ(errno, ECHILD);
	}
}

/* A handler without SA_RESTART that runs every 10 ms interrupts each wait of the probe. */
TEST_F(shellcmd_probe, SignalsDoNotEndTheWaitsEarly)
{
	struct sigaction tick = {}, saved;
	const struct itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {};

	tick.sa_handler = [](int) {};
	sigaction(SIGALRM, &tick, &saved);
	ASSERT_EQ(configure("shellcmd-timeout 2"), CMD_STATUS_OK);
	setitimer(ITIMER_REAL, &every_10ms, nullptr);

	const std::string output = run("sleep 0.3; echo done");
	const std::string closed_early = run("exec >&-; sleep 0.3");
	const std::string timed_out = run("echo partial; sleep 1000");

	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &saved, nullptr);
	EXPECT_EQ(output, "done") << "waiting for output";
	EXPECT_EQ(closed_early, "<EMPTY>") << "waiting for the end after the output closed";
	EXPECT_EQ(timed_out, "<TIMEOUT>") << "output read before the time-out is dropped";
}

struct timeout_setting_case {
	const char *why;
	const char *line;
	const char *written;
};

const timeout_setting_case timeout_setting_cases[] = {
    {"the default is not written", "shellcmd-timeout 10", ""},
    {"the lowest value", "shellcmd-timeout 1", "shellcmd-timeout 1\n"},
    {"the highest value", "shellcmd-timeout 3600", "shellcmd-timeout 3600\n"},
    {"a bad value keeps the one set", "shellcmd-timeout 3601", "shellcmd-timeout 3600\n"},
    {"back to the default", "shellcmd-timeout 10", ""},
};

TEST_F(shellcmd_probe, TimeoutIsWrittenBackWhenNotTheDefault)
{
	EXPECT_EQ(written_config(), "");
	for (const auto &c : timeout_setting_cases) {
		SCOPED_TRACE(c.why);
		configure(c.line);
		EXPECT_EQ(written_config(), c.written);
	}
}

TEST_F(shellcmd_probe, RefusedNodeRunsCommandsButMakesNoStrayRoot)
{
	temp_dir dir;
	const std::string mark = dir.file("ran");
	hwatch_shellcmd_add(g_oss, "touch", ("touch " + mark + "; echo done").c_str());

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
