/* End-to-end tests of the shell command probe: reports and metrics files of the built monitor
 * running real commands. */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "monitor.h"
#include "notify_listener.h"
#include "process.h"
#include "tempdir.h"

namespace
{

using namespace std::string_literals;

std::string repeat(const std::string &s, size_t n)
{
	std::string out;

	while (n--)
		out += s;
	return out;
}

struct command_case {
	const char *why;
	const char *name;
	const char *text;
	std::string value;
};

const command_case command_cases[] = {
    {"one line: its newline goes", "one", "echo hello", "hello"},
    {"two lines: only the final newline goes", "two", "printf 'a\\nb\\n'", "a\nb"},
    {"a line and two newlines: one stays", "twonl", "printf 'a\\n\\n'", "a\n"},
    {"only standard error: nothing read", "stderr", "echo to-stderr >&2", "<EMPTY>"},
    {"a program that does not exist", "noprog", "/nonexistent/program", "<EMPTY>"},
    {"a single newline is an empty value", "newline", "echo", ""},
    {"2000 bytes: the first 511", "big", "yes 0123456789 | head -c 2000",
     repeat("0123456789\n", 46) + "01234"},
    {"a newline as 511th byte goes", "nl511", "printf %0510d 0; echo; echo more",
     std::string(510, '0')},
    {"pieces with pauses are joined", "pieces", "printf a; sleep 0.2; printf b; sleep 0.2; echo c",
     "abc"},
    {"the value ends at a NUL byte", "nul", "printf 'ab\\0cd'", "ab"},
    {"a non-zero exit after text", "fails", "echo out; exit 3", "out"},
    {"TEXT words are joined with single blanks", "blanks", "echo 'a    b'", "a b"},
    {"SIGALRM is not ignored: the shell ends", "alarm", "kill -ALRM $$; echo survived", "<EMPTY>"},
};

TEST(shellcmd_e2e, ReportsOutputOfEachCommand)
{
	temp_dir dir;
	std::string cfg = "no sysinfo\n", want = "root\n  shellcmd\n";

	for (const auto &c : command_cases) {
		cfg += "shellcmd "s + c.name + " " + c.text + "\n";
		want += "    "s + c.name + ": " + c.value + "\n";
	}
	const run_result r = run_oneshot(dir, cfg);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, want);
	EXPECT_NE(r.err.find("shellcmd stderr: to-stderr\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("shellcmd noprog: sh: 1: /nonexistent/program: not found\n"),
	          std::string::npos)
	    << r.err;
}

struct stderr_case {
	const char *why;
	const char *name;
	const char *text;
	std::string lines;
};

/* The names are chosen so that the cut comes in the middle of an escape or a character. */
const stderr_case stderr_cases[] = {
    {"control bytes, a forged line and a priority prefix stay on lines of the command's", "forged",
     "printf 'a\\rb\\033[31m\\\\\\n<0>CTRL 10.9.9.9:4249 error: forged\\n' >&2",
     "shellcmd forged: a\\x0db\\x1b[31m\\\\\n"
     "shellcmd forged: <0>CTRL 10.9.9.9:4249 error: forged\n"},
    {"valid UTF-8 stays, invalid bytes are escaped", "utf8", "printf '\\303\\251 \\377\\n' >&2",
     "shellcmd utf8: \u00e9 \\xff\n"},
    {"a long line is cut to 512 bytes, the next line is whole", "long",
     "head -c 10000 /dev/zero | tr '\\0' a >&2; echo >&2; echo next >&2",
     "shellcmd long: " + std::string(496, 'a') + "\nshellcmd long: next\n"},
    {"an escape is not split at the cut", "ctl", "printf '\\001%.0s' $(seq 200) >&2",
     "shellcmd ctl: " + repeat("\\x01", 124) + "\n"},
    {"a character is not split at the cut", "wid", "printf '\\303\\251%.0s' $(seq 300) >&2",
     "shellcmd wid: " + repeat("\u00e9", 248) + "\n"},
    {"an empty line", "empty", "echo >&2", "shellcmd empty: \n"},
    {"a last line without its line feed", "last", "printf last >&2", "shellcmd last: last\n"},
};

/* Each line a command writes on standard error is logged under its name, escaped, at most 512
 * bytes long. */
TEST(shellcmd_e2e, StandardErrorLinesAreLoggedEscapedAndCut)
{
	temp_dir dir;
	std::string cfg = "no sysinfo\n", want;

	for (const auto &c : stderr_cases) {
		cfg += "shellcmd "s + c.name + " " + c.text + "\n";
		want += c.lines;
	}
	const run_result r = run_oneshot(dir, cfg);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	/* The commands run side by side: their lines interleave, each command's in its order. */
	std::map<std::string, std::string> lines_of;
	std::istringstream lines(r.err);
	for (std::string line; std::getline(lines, line);) {
		EXPECT_LE(line.size() + 1, 512u) << line;
		lines_of[line.substr(0, line.find(':'))] += line + "\n";
	}
	for (const auto &c : stderr_cases)
		EXPECT_EQ(lines_of["shellcmd "s + c.name], c.lines) << c.why;
	EXPECT_EQ(r.err.size(), want.size()) << r.err;
}

/* A command whose standard output is cut off and which then writes an error line for every write
 * that fails, as fast as it can: its lines are limited on their own, the other command's are not.
 * Half a minute keeps to half of 10 KB per minute, and the flood is summed up. */
TEST(shellcmd_e2e, StandardErrorFloodIsLimitedPerCommand)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd-timeout 2\n"
	                        "shellcmd spam trap '' PIPE; while :; do echo x; done\n"
	                        "shellcmd calm echo calm >&2; echo ok\n";
	const std::string report = "root\n  shellcmd\n    spam: <TIMEOUT>\n    calm: ok\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

	monitor.drain(30s);
	const unsigned reports = count_of(monitor.out(), report);
	EXPECT_GE(reports, 5u) << monitor.out();
	EXPECT_LT(monitor.err().size(), 5000u) << monitor.err().substr(0, 2000);
	EXPECT_TRUE(std::regex_search(
	    monitor.err(), std::regex("(^|\n)[0-9]+ messages from shellcmd spam suppressed\n")))
	    << monitor.err().substr(0, 2000);
	EXPECT_GE(count_of(monitor.err(), "shellcmd calm: calm\n"), reports);
	EXPECT_GT(count_of(monitor.err(), "shellcmd spam: sh: 1: echo: echo: I/O error\n"), 0u);
}

/* The monitor ignores SIGPIPE; a command must still end when its reader goes. */
TEST(shellcmd_e2e, WritersEndWhenReadingStops)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd loop while :; do echo 0123456789; done\n"
	                        "shellcmd yes yes | head -c 2000\n";
	const run_result r = run_oneshot(dir, cfg);

	ASSERT_FALSE(r.timed_out) << "a writer kept running after the probe stopped reading";
	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n  shellcmd\n    loop: " + repeat("0123456789\n", 46) + "01234\n" +
	                     "    yes: " + repeat("y\n", 255) + "y\n");
	EXPECT_EQ(r.err, "") << "a writer saw EPIPE instead of SIGPIPE";
}

/* A command gets standard input from /dev/null and no other descriptor of the monitor: here one
 * the monitor inherited without close-on-exec, and a pipe as the monitor's standard input. */
TEST(shellcmd_e2e, CommandsGetNoDescriptorOfTheMonitor)
{
	temp_dir dir;
	const int inherited = open("/dev/null", O_RDONLY);
	ASSERT_GE(inherited, 0);
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd fds ls /proc/self/fd | tr '\\n' ' '\n"
	                        "shellcmd stdin readlink /proc/self/fd/0\n";
	const run_result r = run_oneshot(dir, cfg, {.stdin_data = "input"});
	close(inherited);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	/* 3 is the directory that ls reads. */
	EXPECT_EQ(r.out, "root\n  shellcmd\n    fds: 0 1 2 3 \n    stdin: /dev/null\n");
}

/* A command that never ends is cut off at the time-out with its whole process group, the other
 * command runs, and the reports go on. The interval of 2 s leaves the time-out within the report's
 * deadline. The command notes its process group (the shell's pid). */
TEST(shellcmd_e2e, TimedOutCommandsAreKilledWithTheirGroupAndReportsGoOn)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "interval 2\n"
	                        "shellcmd-timeout 1\n"
	                        "shellcmd hang echo $$ >>" +
	                        dir.file("hang") +
	                        "; echo partial; sleep 1000\n"
	                        "shellcmd after echo after\n";
	const std::string report = "root\n  shellcmd\n    hang: <TIMEOUT>\n    after: after\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

	const std::string &out = monitor.wait_stdout(report, 2, 20s);
	ASSERT_EQ(count_of(out, report), 2u) << out << monitor.err();
	EXPECT_EQ(out.rfind(report + report, 0), 0u) << out;
	const std::vector<std::string> groups = first_lines(dir.file("hang"), 2);
	ASSERT_EQ(groups.size(), 2u);
	for (const auto &pgid : groups)
		EXPECT_EQ(group_left(pgid), std::vector<std::string>{}) << pgid;
	/* The test ends while the third runs: the harness ends it with the monitor. */
	EXPECT_GE(count_of(wait_file(dir.file("hang"), "\n", 3), "\n"), 3u);
}

/* What is left in the process group of a command whose shell has ended is ended within 2 seconds
 * (SIGTERM, then SIGKILL for one that ignores it), while the reports keep their one-second rhythm:
 * the report waits neither for the children nor for the pipes they hold open. Each command notes
 * its process group (the shell's pid). */
TEST(shellcmd_e2e, WhatEndedCommandsLeaveIsEndedWithoutHoldingUpTheReports)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd background sleep 1000 > /dev/null & echo $$ >>" +
	                        dir.file("background") +
	                        "; echo started\n"
	                        "shellcmd deaf (trap '' TERM; exec sleep 1000) & echo $$ >>" +
	                        dir.file("deaf") +
	                        "; echo started\n"
	                        "shellcmd after echo after\n";
	const std::string report =
	    "root\n  shellcmd\n    background: started\n    deaf: started\n    after: after\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

	ASSERT_EQ(count_of(monitor.wait_stdout(report, 1, 5s), report), 1u)
	    << monitor.out() << monitor.err();
	const auto first_report = std::chrono::steady_clock::now();
	for (const char *name : {"background", "deaf"}) {
		const std::vector<std::string> groups = first_lines(dir.file(name), 1);
		ASSERT_EQ(groups.size(), 1u) << name;
		/* Ended; the monitor may reap the shell later. */
		EXPECT_EQ(group_left(groups[0], first_report + 2s, false),
		          std::vector<std::string>{})
		    << name << " " << groups[0];
	}
	/* Three more, a second apart; waiting a second for each deaf child would take six. */
	EXPECT_EQ(count_of(monitor.wait_stdout(report, 4, 5s), report), 4u) << monitor.out();
	EXPECT_LT(std::chrono::steady_clock::now() - first_report, 5s);
	for (const char *name : {"background", "deaf"}) {
		for (const auto &pgid : first_lines(dir.file(name), 3))
			EXPECT_EQ(group_left(pgid), std::vector<std::string>{})
			    << name << " " << pgid;
	}
}

/* The process groups that a command's runs noted in `file` (one line each, at most `runs`):
 * the last run's is empty by `by`, without waiting for the monitor to reap its shell. Every group
 * is killed then, whatever is left in it. */
void expect_last_group_ended(const std::string &file, size_t runs,
                             std::chrono::steady_clock::time_point by)
{
	const std::vector<std::string> groups = first_lines(file, runs);

	ASSERT_FALSE(groups.empty());
	EXPECT_EQ(group_left(groups.back(), by, false), std::vector<std::string>{})
	    << groups.back();
	for (const auto &pgid : groups)
		kill(-std::stoi(pgid), SIGKILL);
}

/* A monitor whose reader has gone away exits with status 1 after its message, and what the last
 * run of a command left in its group is ended at once, not a second later by a timer that no
 * longer runs. The child inherits the shell's ignored SIGTERM (set before it starts, so that the
 * SIGTERM after the shell's end cannot come first), so only the SIGKILL at the exit ends it. A
 * command still running at the exit is killed with its group as well. */
TEST(shellcmd_e2e, WhatTheLastCommandsLeftIsEndedWhenTheReaderGoesAway)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd deaf trap '' TERM; sleep 1000 & echo $$ >>" +
	                        dir.file("deaf") +
	                        "; echo started\n"
	                        "shellcmd hung echo $$ >>" +
	                        dir.file("hung") + "; sleep 1000\n";
	const run_result r = run_program({"/bin/sh", "-c",
	                                  "{ " + std::string(HOSTWATCH_BIN) + " -c " +
	                                      dir.write("hostwatch.cfg", cfg) +
	                                      "; echo \"status $?\" >&2; } | head -n 1"});
	const auto ended = std::chrono::steady_clock::now();

	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, "root\n");
	EXPECT_EQ(r.err, "Error writing the report: Broken pipe\nstatus 1\n");
	for (const char *name : {"deaf", "hung"}) {
		SCOPED_TRACE(name);
		expect_last_group_ended(dir.file(name), 10, ended + 500ms);
	}
}

/* The JSON report lines of `out` that are complete. */
std::vector<std::string> report_lines(const std::string &out)
{
	std::vector<std::string> lines;
	std::istringstream in(out);

	for (std::string line; std::getline(in, line) && !in.eof();)
		lines.push_back(line);
	return lines;
}

/* Whether the JSON report line names the command `name` among its late nodes. */
bool shown_late(const std::string &line, const std::string &name)
{
	const size_t late = line.find(",\"late\":[");
	return late != std::string::npos &&
	       line.find("[\"shellcmd\",\"" + name + "\"]", late) != std::string::npos;
}

/* The real-time clock now, in milliseconds since the epoch. */
long long realtime_ms()
{
	struct timespec now;

	clock_gettime(CLOCK_REALTIME, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

struct hung_case {
	const char *why;
	const char *timeout_line;
	unsigned commands;
};

void PrintTo(const hung_case &c, std::ostream *os)
{
	*os << c.why;
}

class hung_commands : public testing::TestWithParam<hung_case>
{
};

/* Commands that never end (a dead network mount) run beside each other and beside the loop: every
 * slot of a second has its report, written between the slot's start and its deadline (0.9 s on),
 * with the commands shown late, and the watchdog hears of each. Before, each cycle waited for
 * every command's time-out in turn. */
TEST_P(hung_commands, CostNoSlotAndEveryReportIsOnTime)
{
	const hung_case &c = GetParam();
	constexpr unsigned reports = 21; /* 20 seconds of gaps */
	temp_dir dir;
	std::string cfg = "no sysinfo\ninterval 1\n"s + c.timeout_line;
	for (unsigned i = 0; i < c.commands; i++)
		cfg += "shellcmd hung" + std::to_string(i) + " sleep 1000\n";
	notify_listener manager(dir.file("notify"));
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg), "-F", "json"},
	                      {.env = {manager.env()}});

	ASSERT_EQ(manager.next(), "READY=1");
	std::vector<long long> read_at;
	for (unsigned k = 1; k <= reports; k++) {
		SCOPED_TRACE(k);
		ASSERT_GE(count_of(monitor.wait_stdout("\n", k, 2s), "\n"), k) << monitor.out();
		read_at.push_back(realtime_ms());
		EXPECT_EQ(manager.next(2s), "WATCHDOG=1");
	}
	const std::vector<long long> times = report_times(monitor.out());
	const std::vector<std::string> lines = report_lines(monitor.out());
	ASSERT_GE(times.size(), reports);
	for (size_t k = 0; k < reports; k++) {
		SCOPED_TRACE(lines[k]);
		/* The cycle's start, on the real-time clock: one slot after the other. */
		EXPECT_LE(std::llabs(times[k] - times[0] - (long long)k * 1000), 100)
		    << "report " << k << " is off its slot";
		/* Read by its deadline, with 50 ms for the reading. */
		EXPECT_GE(read_at[k], times[k]);
		EXPECT_LE(read_at[k] - times[k], 950)
		    << "report " << k << " came after its deadline";
		/* Pending until the first time-out, then timed out; a report that comes while a run
		 * is under way shows it late. */
		for (unsigned i = 0; i < c.commands; i++) {
			const std::string leaf = "\"hung" + std::to_string(i) + "\":\"";
			EXPECT_TRUE(lines[k].find(leaf + "<PENDING>\"") != std::string::npos ||
			            lines[k].find(leaf + "<TIMEOUT>\"") != std::string::npos);
			EXPECT_TRUE(k > 0 || shown_late(lines[k], "hung" + std::to_string(i)));
		}
	}
}

const hung_case hung_cases[] = {
    {"three with a time-out of 3 s", "shellcmd-timeout 3\n", 3},
    {"three with the default time-out of 10 s", "", 3},
    {"two with a time-out of 3 s", "shellcmd-timeout 3\n", 2},
};

INSTANTIATE_TEST_SUITE_P(shellcmd_e2e, hung_commands, testing::ValuesIn(hung_cases),
                         [](const testing::TestParamInfo<hung_case> &info) {
	                         return "Case" + std::to_string(info.index);
                         });

/* A command that takes 2.5 s of a one-second interval: it shows "<PENDING>" until its first run
 * has ended, then its value, late while the next runs, and it is never started while it runs. Each
 * run notes its start and its end in a file. */
TEST(shellcmd_e2e, SlowCommandIsPendingThenLateAndNeverRunsTwiceAtOnce)
{
	temp_dir dir;
	const std::string marks = dir.file("marks");
	const std::string cfg = "no sysinfo\nshellcmd slow echo start >> " + marks +
	                        "; sleep 2.5; echo end >> " + marks + "; echo done\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg), "-F", "json"});

	/* Runs start at 0, 3 and 6 s. */
	ASSERT_GE(count_of(monitor.wait_stdout("\n", 7, 10s), "\n"), 7u) << monitor.out();
	const std::vector<std::string> lines = report_lines(monitor.out());
	const char *const values[] = {"<PENDING>", "<PENDING>", "<PENDING>", "done",
	                              "done",      "done",      "done"};
	for (size_t k = 0; k < std::size(values); k++) {
		SCOPED_TRACE(lines[k]);
		EXPECT_NE(lines[k].find("\"slow\":\""s + values[k] + "\""), std::string::npos);
		EXPECT_TRUE(shown_late(lines[k], "slow"));
	}
	const std::string noted = wait_file(marks, "start\n", 3, 1s);
	EXPECT_TRUE(noted.starts_with("start\nend\nstart\nend\nstart\n")) << noted;
	EXPECT_EQ(noted.find("start\nstart"), std::string::npos) << noted;
}

/* The numbers of the command `name` in the metrics file `text`, as "ok=1 exit=0 timeouts=0"
 * ("(none)" for a missing sample). */
std::string command_figures(const std::string &text, const std::string &name)
{
	static const char *const families[][2] = {
	    {"ok", "hostwatch_shellcmd_ok"},
	    {"exit", "hostwatch_shellcmd_exit_status"},
	    {"timeouts", "hostwatch_shellcmd_timeouts_total"}};
	std::string figures;

	for (const auto &family : families) {
		const std::string sample = std::string(family[1]) + "{name=\"" + name + "\"} ";
		const size_t at = text.find("\n" + sample);
		const std::string number =
		    at == std::string::npos
		        ? "(none)"
		        : text.substr(at + 1 + sample.size(),
		                      text.find('\n', at + 1) - at - 1 - sample.size());
		figures += (figures.empty() ? "" : " ") + std::string(family[0]) + "=" + number;
	}
	return figures;
}

/* The metrics file of a running monitor, cycle after cycle: a command that exits 3 in odd cycles
 * and 0 in even ones (each counts the cycles), one that times out every cycle (its count growing:
 * the interval of 2 s leaves its time-out within the report's deadline), and one whose text changes
 * every second. The file passes promtool, and the text report stays as it was. */
TEST(shellcmd_e2e, MetricsFileHasEachCommandsFiguresEveryCycle)
{
	temp_dir dir;
	const std::string counter = dir.file("count"), odd_counter = dir.file("odd"),
	                  prom = dir.file("hostwatch.prom");
	const std::string cfg = "no sysinfo\n"
	                        "interval 2\n"
	                        "shellcmd-timeout 1\n" +
	                        cycle_number_command(counter) +
	                        /* Its own count of cycles: the commands run side by side. */
	                        "shellcmd odd c=$(( $(cat " + odd_counter +
	                        " 2>/dev/null || echo 0) + 1 )); echo $c > " + odd_counter +
	                        "; exit $(( c % 2 * 3 ))\n"
	                        "shellcmd hang sleep 1000\n"
	                        "shellcmd now date\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg), "-P", prom});

	const std::string cycle_sample = "hostwatch_shellcmd_value{name=\"n\"} ";
	std::string text = wait_file(prom, cycle_sample);
	ASSERT_NE(text.find(cycle_sample), std::string::npos) << text << monitor.err();
	const int first = std::stoi(text.substr(text.find(cycle_sample) + cycle_sample.size()));
	for (int cycle = first; cycle < first + 2; cycle++) {
		SCOPED_TRACE(cycle);
		const std::string sample = cycle_sample + std::to_string(cycle) + "\n";
		text = wait_file(prom, sample);
		ASSERT_NE(text.find(sample), std::string::npos) << text << monitor.err();
		EXPECT_EQ(command_figures(text, "odd"),
		          "ok=1 exit=" + std::to_string(cycle % 2 * 3) + " timeouts=0")
		    << text;
		EXPECT_EQ(command_figures(text, "hang"),
		          "ok=0 exit=137 timeouts=" + std::to_string(cycle))
		    << text;
		EXPECT_NE(text.find("\nhostwatch_shellcmd_duration_seconds{name=\"hang\"} 1\n"),
		          std::string::npos)
		    << text;
		EXPECT_TRUE(std::regex_search(
		    text,
		    std::regex(
		        "\nhostwatch_shellcmd_info\\{name=\"now\",value=\"[^\"\n]+\"\\} 1\n")))
		    << text;
	}
	const run_result lint = run_program({"/bin/sh", "-c", "promtool check metrics < " + prom});
	EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
	monitor.drain();
	EXPECT_NE(monitor.out().find("    odd: <EMPTY>\n    hang: <TIMEOUT>\n    now: "),
	          std::string::npos)
	    << monitor.out();
}

struct text_values_case {
	const char *why;
	const char *lines;
	bool info; /* the text values' _info series are there */
};

const text_values_case text_values_cases[] = {
    {"on by default", "", true},
    {"off", "no metrics-text-values\n", false},
    {"turned back on", "no metrics-text-values\nmetrics-text-values\n", true},
};

/* Without text values a command or file whose text changes makes no new series; their numbers,
 * the commands' other figures and the text report stay. */
TEST(shellcmd_e2e, NoMetricsTextValuesDropsOnlyTheInfoSeries)
{
	for (const auto &c : text_values_cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const std::string prom = dir.file("hostwatch.prom");
		const std::string cfg =
		    dir.write("hostwatch.cfg", "no sysinfo\n"s + c.lines + "file word " +
		                                   dir.write("word", "hello\n") + "\nfile count " +
		                                   dir.write("count", "42\n") +
		                                   "\nshellcmd now date\nshellcmd answer echo 7\n");
		const run_result r = run_oneshot_file(cfg, {"-P", prom});
		const std::string text = read_file(prom);

		ASSERT_TRUE(r.exited && r.status == 0) << r.err;
		EXPECT_TRUE(
		    std::regex_match(r.out, std::regex("root\n  file\n    word: hello\n    count: "
		                                       "42\n  shellcmd\n    now: [^\n]+\n    "
		                                       "answer: 7\n")))
		    << r.out;
		/* The samples, and without them the families' HELP and TYPE lines. */
		for (const char *info : {"hostwatch_shellcmd_info{name=\"now\",value=\"",
		                         "hostwatch_file_info{name=\"word\",value=\"hello\"} 1\n",
		                         "hostwatch_shellcmd_info ", "hostwatch_file_info "})
			EXPECT_EQ(text.find(info) != std::string::npos, c.info) << info << "in:\n"
			                                                        << text;
		for (const char *sample : {"hostwatch_shellcmd_ok{name=\"now\"} 1\n",
		                           "hostwatch_shellcmd_exit_status{name=\"now\"} 0\n",
		                           "hostwatch_shellcmd_value{name=\"answer\"} 7\n",
		                           "hostwatch_file_value{name=\"count\"} 42\n"})
			EXPECT_NE(text.find(sample), std::string::npos) << sample << "in:\n"
			                                                << text;
	}
}

/* Whoever starts the monitor may leave SIGCHLD ignored, which would have the kernel reap each
 * shell at its end and lose its exit status. */
TEST(shellcmd_e2e, ExitStatusIsKeptWhenTheMonitorStartsWithSigchldIgnored)
{
	temp_dir dir;
	const std::string prom = dir.file("hostwatch.prom");
	std::vector<std::string> argv = {"/usr/bin/perl", "-e",
	                                 "$SIG{CHLD} = 'IGNORE'; exec @ARGV"};
	for (const std::string &arg : oneshot_argv(
	         dir.write("hostwatch.cfg", "no sysinfo\nshellcmd three exit 3\n"), {"-P", prom}))
		argv.push_back(arg);
	const run_result r = run_program(argv);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_NE(read_file(prom).find("hostwatch_shellcmd_exit_status{name=\"three\"} 3\n"),
	          std::string::npos)
	    << read_file(prom);
}

/* A monitor ended by SIGTERM or SIGINT ends what the last run of a command left, as at any exit. */
TEST(shellcmd_e2e, WhatTheLastCommandsLeftIsEndedWhenTheMonitorIsAskedToStop)
{
	for (const int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		temp_dir dir;
		const std::string cfg = "no sysinfo\n"
		                        "shellcmd deaf trap '' TERM INT; sleep 1000 & echo $$ >>" +
		                        dir.file("deaf") + "; echo started\n";
		child_process hw({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

		ASSERT_GE(count_of(hw.wait_stdout("root\n"), "root\n"), 1u)
		    << "the monitor reports";
		hw.signal(sig);
		const run_result r = hw.wait(5s);
		const auto ended = std::chrono::steady_clock::now();
		EXPECT_TRUE(r.exited && r.status == 0) << r.status;
		/* The last run's group, whose SIGKILL no timer would send any more. */
		expect_last_group_ended(dir.file("deaf"), 100, ended + 500ms);
	}
}

TEST(shellcmd_e2e, CommandsKeepConfigurationOrder)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd b echo B\n"
	                        "shellcmd a echo A\n"
	                        "shellcmd gone echo gone\n"
	                        "no shellcmd gone\n"
	                        "shellcmd c echo C\n"
	                        "shellcmd re echo old\n"
	                        "no shellcmd re\n"
	                        "shellcmd re echo new\n";
	const run_result r = run_oneshot(dir, cfg);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n  shellcmd\n    b: B\n    a: A\n    c: C\n    re: new\n");
}

TEST(shellcmd_e2e, NothingConfiguredAddsNoNode)
{
	temp_dir dir;
	const run_result r = run_oneshot(dir, "no sysinfo\nshellcmd a echo a\nno shellcmd a\n");

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n");
}

const warning_case warning_cases[] = {
    {"a name configured twice", "shellcmd a echo 1\nshellcmd a echo 2\n",
     "Couldn't add shell cmd, maybe it exists?\n"},
    {"removing a name never configured", "shellcmd a echo 1\nno shellcmd b\n",
     "Cannot find shell cmd for 'b'\n"},
    {"removing a name twice", "shellcmd a echo 1\nno shellcmd a\nno shellcmd a\n",
     "Cannot find shell cmd for 'a'\n"},
    {"a time-out of 0", "shellcmd-timeout 0\n", "invalid argument '0' for <1-3600>"},
    {"a time-out above an hour", "shellcmd-timeout 3601\n", "invalid argument '3601' for <1-3600>"},
};

TEST(shellcmd_e2e, WarningsFailTheStart)
{
	expect_warnings_fail_the_start(warning_cases);
}

} // namespace
