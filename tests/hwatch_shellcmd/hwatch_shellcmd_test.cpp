/* Unit tests of the shell command probe: its records, the leaf and figures of a command's run
 * (output, status, duration, time-outs), the signal state its commands start with, failed starts,
 * the time-out and its configuration, and a poll whose node is refused. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_settings.h"
#include "hwatch_shellcmd.h"
#include "main_loop.h"
#include "probe_test.h"
#include "process.h"
#include "tempdir.h"
#include "value_node.h"
#include "vorn/application.h"
#include "vorn/ratelimit.h"
#include "vty/command.h"

namespace
{

/* Runs one configuration line in the top-level node. */
enum cmd_status configure(const std::string &line)
{
	return shell_terminal().run(line);
}

/* The probe's init, with the top-level settings that hold its time-out. */
int shellcmd_and_settings_init(void)
{
	hwatch_settings_init();
	return hwatch_shellcmd_init();
}

class shellcmd_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_shell_once(shellcmd_and_settings_init);
		probe_state_test::SetUp();
	}

	/* Starts the commands of the next cycle; its number. */
	uint64_t start()
	{
		hwatch_shellcmd_start(++cycle_);
		return cycle_;
	}

	/* A report made now: the leaf of `cmd` and its figures, and what the poll returned (the
	 * leaves it showed late). */
	struct leaf_report {
		std::string value; /* "(no leaf)" without one */
		bool late = false;
		std::string samples;
		int shown_late = 0;
	};
	leaf_report report(const struct hwatch_shellcmd *cmd)
	{
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		leaf_report r;

		r.shown_late = hwatch_shellcmd_poll(root);
		const struct value_node *leaf =
		    value_node_find(value_node_find(root, "shellcmd"), cmd->cmd_name);
		r.value = leaf && leaf->value ? leaf->value : "(no leaf)";
		r.late = leaf && leaf->late;
		r.samples = report_samples(root);
		value_node_del(root);
		return r;
	}

	/* Runs the main loop until `cmd` has no run in flight (its shell ended, or killed and
	 * reaped), for up to `timeout`. */
	static bool run_until_idle(const struct hwatch_shellcmd *cmd,
	                           std::chrono::milliseconds timeout = 20s)
	{
		return run_main_loop_until([cmd] { return cmd->work->run == nullptr; }, timeout);
	}

	/* One whole cycle of `cmd`: started, run to its end in the main loop, and reported; its
	 * leaf's value, and the samples of the leaf's figures in `samples`. */
	std::string cycle(struct hwatch_shellcmd *cmd, std::string *samples = nullptr)
	{
		start();
		EXPECT_TRUE(run_until_idle(cmd)) << "the run did not end";
		const leaf_report r = report(cmd);
		if (samples)
			*samples = r.samples;
		return r.value;
	}

	/* Runs `text` once as the command "cmd"; the leaf's value (and its samples). */
	std::string run(const char *text, std::string *samples = nullptr)
	{
		struct hwatch_shellcmd *cmd = hwatch_shellcmd_add(g_oss, "cmd", text);
		std::string value = cycle(cmd, samples);

		hwatch_shellcmd_destroy(g_oss, cmd);
		return value;
	}

	uint64_t cycle_ = 0;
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
     "hostwatch_shellcmd_value{name=\"cmd\"} 42\n"
     "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n"},
    {"exit 3 with a text: it ran to its end all the same", "echo out; exit 3", "out", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 3\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"out\"} 1\n"
     "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n"},
    {"a program the shell cannot find: its 127", "/nonexistent/program 2>/dev/null", "<EMPTY>", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 127\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"<EMPTY>\"} 1\n"
     "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n"},
    {"ended by SIGTERM: 128 + 15", "echo -7.5; kill -TERM $$", "-7.5", 0,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 143\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_value{name=\"cmd\"} -7.5\n"
     "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n"},
    {"a pause: the duration until the shell's end", "sleep 0.3", "<EMPTY>", 0.3,
     "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
     "hostwatch_shellcmd_exit_status{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
     "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
     "hostwatch_shellcmd_info{name=\"cmd\",value=\"<EMPTY>\"} 1\n"
     "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n"},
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
		              "hostwatch_shellcmd_info{name=\"cmd\",value=\"<TIMEOUT>\"} 1\n"
		              "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n");
	}
	dir.write("flag", "");
	double duration;
	EXPECT_EQ(cycle(cmd, &samples), "partial");
	EXPECT_EQ(duration_masked(samples, &duration),
	          "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
	          "hostwatch_shellcmd_exit_status{name=\"cmd\"} 4\n"
	          "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
	          "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 2\n"
	          "hostwatch_shellcmd_info{name=\"cmd\",value=\"partial\"} 1\n"
	          "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n");
	EXPECT_LT(duration, 1) << "its own duration, not the time-out";
	hwatch_shellcmd_destroy(g_oss, cmd);
}

/* Every line a command writes on standard error counts in its log_messages figure, those that its
 * limit holds back included; the summary line of a flood is the monitor's own and does not. */
TEST_F(shellcmd_probe, StandardErrorLinesAreCountedWrittenOrNot)
{
	struct hwatch_shellcmd *cmd =
	    hwatch_shellcmd_add(g_oss, "cmd", "for i in $(seq 25); do echo e$i >&2; done; echo ok");
	const std::string count = "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} ";
	std::string samples, written;

	for (unsigned int i = 1; i <= VORN_RATELIMIT_BURST; i++)
		written += "shellcmd cmd: e" + std::to_string(i) + "\n";
	testing::internal::CaptureStderr();
	EXPECT_EQ(cycle(cmd, &samples), "ok");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), written) << "the burst, then no more";
	EXPECT_NE(samples.find(count + "25\n"), std::string::npos) << samples;

	testing::internal::CaptureStderr();
	vorn_ratelimit_summary_at(cmd->work->stderr_limit, vorn_monotonic_ms());
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "15 messages from shellcmd cmd suppressed\n");
	testing::internal::CaptureStderr();
	EXPECT_EQ(cycle(cmd, &samples), "ok");
	testing::internal::GetCapturedStderr();
	EXPECT_NE(samples.find(count + "50\n"), std::string::npos)
	    << "the summary line is not counted: " << samples;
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
		struct hwatch_shellcmd *cmd = hwatch_shellcmd_add(g_oss, "cmd", "echo never");
		ASSERT_TRUE(cmd);
		const uint64_t cycle = ++cycle_;

		/* Only the start runs short of descriptors: the sanitizers' own checks of the
		 * fixture's calls need one too. */
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
		hwatch_shellcmd_start(cycle);
		setrlimit(RLIMIT_NOFILE, &saved);
		EXPECT_TRUE(run_until_idle(cmd));
		const leaf_report r = report(cmd);
		hwatch_shellcmd_destroy(g_oss, cmd);

		EXPECT_EQ(r.value, "<popen failed (" + std::to_string(EMFILE) + ")>");
		EXPECT_EQ(r.samples,
		          "hostwatch_shellcmd_ok{name=\"cmd\"} 0\n"
		          "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
		          "hostwatch_shellcmd_info{name=\"cmd\",value=\"<popen failed (" +
		              std::to_string(EMFILE) +
		              ")>\"} 1\n"
		              "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n");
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

/* A report whose "shellcmd" node is refused adds nothing and shows nothing late, with one command
 * that has ended and one that still runs; the commands ran all the same. */
TEST_F(shellcmd_probe, RefusedNodeMakesNoStrayRootAndShowsNothingLate)
{
	temp_dir dir;
	const std::string mark = dir.file("ran");
	struct hwatch_shellcmd *touch =
	    hwatch_shellcmd_add(g_oss, "touch", ("touch " + mark + "; echo done").c_str());
	hwatch_shellcmd_add(g_oss, "hang", "sleep 1000");
	start();
	ASSERT_TRUE(run_until_idle(touch));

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

/* What is done before a report of the late steps' command. */
enum late_action {
	START_CYCLE,     /* the commands of a new cycle are started */
	LET_IT_END,      /* the run in flight is let end */
	LET_IT_TIME_OUT, /* with a time-out of a second, a new cycle's run is killed at it */
};

struct late_step {
	const char *why;
	late_action action;
	const char *value;
	bool late;
	bool busy;           /* the latest cycle still waits for the command */
	unsigned starts;     /* runs started so far */
	const char *samples; /* the duration's number as D */
};

const char pending_samples[] = "hostwatch_shellcmd_ok{name=\"cmd\"} 0\n"
                               "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
                               "hostwatch_shellcmd_info{name=\"cmd\",value=\"<PENDING>\"} 1\n"
                               "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n";
const char five_samples[] = "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
                            "hostwatch_shellcmd_exit_status{name=\"cmd\"} 0\n"
                            "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
                            "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 0\n"
                            "hostwatch_shellcmd_value{name=\"cmd\"} 5\n"
                            "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n";
const char timeout_samples[] = "hostwatch_shellcmd_ok{name=\"cmd\"} 0\n"
                               "hostwatch_shellcmd_exit_status{name=\"cmd\"} 137\n"
                               "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
                               "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 1\n"
                               "hostwatch_shellcmd_info{name=\"cmd\",value=\"<TIMEOUT>\"} 1\n"
                               "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n";
const char five_after_timeout_samples[] = "hostwatch_shellcmd_ok{name=\"cmd\"} 1\n"
                                          "hostwatch_shellcmd_exit_status{name=\"cmd\"} 0\n"
                                          "hostwatch_shellcmd_duration_seconds{name=\"cmd\"} D\n"
                                          "hostwatch_shellcmd_timeouts_total{name=\"cmd\"} 1\n"
                                          "hostwatch_shellcmd_value{name=\"cmd\"} 5\n"
                                          "hostwatch_log_messages_total{peer=\"shellcmd cmd\"} 0\n";

const late_step late_steps[] = {
    {"started, nothing finished yet: pending", START_CYCLE, "<PENDING>", true, true, 1,
     pending_samples},
    {"a cycle while it runs neither starts it again nor waits for it", START_CYCLE, "<PENDING>",
     true, false, 1, pending_samples},
    {"ended: its result, on time", LET_IT_END, "5", false, false, 1, five_samples},
    {"running again: its last result, late, with the figures of that run", START_CYCLE, "5", true,
     true, 2, five_samples},
    {"ended again", LET_IT_END, "5", false, false, 2, five_samples},
    {"killed at the time-out in its own cycle: on time", LET_IT_TIME_OUT, "<TIMEOUT>", false, false,
     3, timeout_samples},
    {"running after a time-out: the time-out, late", START_CYCLE, "<TIMEOUT>", true, true, 4,
     timeout_samples},
    {"ended in time again, the time-out still counted", LET_IT_END, "5", false, false, 4,
     five_after_timeout_samples},
};

/* A command that runs until the test lets it end: its leaf, the figures and whether it is shown
 * late, through the cycles that start it and those that come while it runs. It notes each start
 * in a file. */
TEST_F(shellcmd_probe, RunningCommandShowsItsLastResultLateOrPending)
{
	temp_dir dir;
	const std::string starts = dir.file("starts"), flag = dir.file("flag");
	struct hwatch_shellcmd *cmd =
	    hwatch_shellcmd_add(g_oss, "cmd",
	                        ("echo >> " + starts + "; while [ ! -e " + flag +
	                         " ]; do sleep 0.01; done; rm " + flag + "; echo 5")
	                            .c_str());

	for (const late_step &step : late_steps) {
		SCOPED_TRACE(step.why);
		switch (step.action) {
		case START_CYCLE:
			start();
			break;
		case LET_IT_END:
			dir.write("flag", "");
			ASSERT_TRUE(run_until_idle(cmd, 10s));
			break;
		case LET_IT_TIME_OUT:
			ASSERT_EQ(configure("shellcmd-timeout 1"), CMD_STATUS_OK);
			start();
			ASSERT_TRUE(run_main_loop_until(
			    [this] { return !hwatch_shellcmd_busy(cycle_); }, 5s));
			break;
		}
		const leaf_report r = report(cmd);
		double duration;
		EXPECT_EQ(r.value, step.value);
		EXPECT_EQ(r.late, step.late);
		EXPECT_EQ(r.shown_late, step.late ? 1 : 0);
		EXPECT_EQ(duration_masked(r.samples, &duration), step.samples);
		EXPECT_EQ(hwatch_shellcmd_busy(cycle_), step.busy);
		/* A shell notes its start once it runs. */
		run_main_loop_until(
		    [&] { return count_of(read_file(starts), "\n") >= step.starts; }, 5s);
		EXPECT_EQ(count_of(read_file(starts), "\n"), step.starts);
		if (step.action == LET_IT_TIME_OUT) {
			EXPECT_EQ(duration, 1) << "the time-out";
			/* Reaped before the next start, which it would keep off. */
			ASSERT_TRUE(run_until_idle(cmd, 5s));
			ASSERT_EQ(configure("shellcmd-timeout 10"), CMD_STATUS_OK);
		}
	}
	hwatch_shellcmd_destroy(g_oss, cmd);
}

/* A freezer cgroup of its own: its processes sleep in the kernel, where even SIGKILL waits until
 * they are thawed, as a process does in a hung mount. Thawed and removed at scope end. */
class frozen_cgroup
{
      public:
	frozen_cgroup() : path_("/sys/fs/cgroup/freezer/hostwatch-test-" + std::to_string(getpid()))
	{
		EXPECT_EQ(mkdir(path_.c_str(), 0755), 0) << path_ << ": " << strerror(errno);
	}
	~frozen_cgroup()
	{
		thaw();
		rmdir(path_.c_str());
	}
	frozen_cgroup(const frozen_cgroup &) = delete;
	frozen_cgroup &operator=(const frozen_cgroup &) = delete;

	/* Moves `pid` in and freezes it; whether it is frozen within two seconds. */
	bool freeze(pid_t pid)
	{
		write_to("cgroup.procs", std::to_string(pid));
		write_to("freezer.state", "FROZEN");
		return wait_file(path_ + "/freezer.state", "FROZEN", 1, 2s).starts_with("FROZEN");
	}
	void thaw() { write_to("freezer.state", "THAWED"); }

      private:
	void write_to(const std::string &file, const std::string &text)
	{
		std::ofstream out(path_ + "/" + file);
		out << text << std::endl;
	}
	std::string path_;
};

/* The process `pid` as /proc shows it; state '-' when there is none (ended and reaped). */
proc_stat process_of(pid_t pid)
{
	for (const proc_stat &p : processes()) {
		if (p.pid == pid)
			return p;
	}
	return {pid, '-', 0, 0, ""};
}

/* Live processes of the process group `pgid` now. */
std::vector<std::string> live_group_members(pid_t pgid)
{
	std::vector<std::string> live;

	for (const proc_stat &p : processes()) {
		if (p.group == pgid && p.state != 'Z')
			live.push_back(p.line);
	}
	return live;
}

struct removal_case {
	const char *why;
	const char *text; /* the shell notes its pid in the file P */
	bool frozen;      /* the shell is held in the kernel while the command is removed */
};

const removal_case removal_cases[] = {
    {"a running shell with a child in the background", "echo $$ > P; sleep 1000 & sleep 1000",
     false},
    {"a shell that ignores SIGTERM", "trap '' TERM; echo $$ > P; sleep 1000", false},
    {"a shell held in the kernel: left to the main loop", "echo $$ > P; exec sleep 1000", true},
};

/* Removing a command while it runs kills its process group, takes its descriptors and timers out
 * of the main loop and reaps its shell, holding the caller at most a tenth of a second or so even
 * when the killed shell cannot end yet; the main loop reaps that one once it ends. */
TEST_F(shellcmd_probe, RemovingARunningCommandKillsItsGroupAndReapsIt)
{
	for (const removal_case &c : removal_cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const std::string pid_file = dir.file("P");
		std::string text = c.text;
		text.replace(text.find(" P;"), 2, " " + pid_file);
		const unsigned descriptors = open_descriptors();
		struct hwatch_shellcmd *cmd = hwatch_shellcmd_add(g_oss, "cmd", text.c_str());

		start();
		ASSERT_TRUE(run_main_loop_until(
		    [&] { return read_file(pid_file).find('\n') != std::string::npos; }, 5s));
		const pid_t shell = std::stoi(read_file(pid_file));
		frozen_cgroup freezer;
		if (c.frozen) {
			ASSERT_TRUE(freezer.freeze(shell));
		}

		const auto before = std::chrono::steady_clock::now();
		hwatch_shellcmd_destroy(g_oss, cmd);
		const auto took = std::chrono::steady_clock::now() - before;
		EXPECT_LT(took, 1s);
		if (c.frozen) {
			EXPECT_EQ(process_of(shell).state, 'D') << "killed, held in the kernel";
			EXPECT_EQ(open_descriptors(), descriptors + 1) << "its end is awaited";
			freezer.thaw();
			EXPECT_TRUE(run_main_loop_until(
			    [shell] { return process_of(shell).state == '-'; }, 5s))
			    << "reaped by the main loop once it ended: " << process_of(shell).line;
		}
		EXPECT_EQ(process_of(shell).state, '-') << "reaped: " << process_of(shell).line;
		/* SIGKILL takes a moment to end the rest of the group. */
		EXPECT_TRUE(
		    run_main_loop_until([shell] { return live_group_members(shell).empty(); }, 2s))
		    << live_group_members(shell)[0];
		EXPECT_EQ(open_descriptors(), descriptors);
	}
}

} // namespace
