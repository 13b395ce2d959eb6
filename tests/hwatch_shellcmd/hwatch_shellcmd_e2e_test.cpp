/* End-to-end tests of the shell command probe: reports of the built monitor running real
 * commands. */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "monitor.h"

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
	EXPECT_NE(r.err.find("to-stderr\n"), std::string::npos) << "standard error is not captured";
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

/* The live processes and zombies in process group `pgid`. */
std::vector<std::string> group_members(const std::string &pgid)
{
	std::vector<std::string> members;
	std::error_code ec;

	for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
		std::ifstream stat_file(entry.path() / "stat");
		std::string stat;
		if (!std::getline(stat_file, stat) || stat.rfind(')') == std::string::npos)
			continue;
		/* After the name: state, parent, process group. */
		std::istringstream fields(stat.substr(stat.rfind(')') + 1));
		std::string state, parent, group;
		if (fields >> state >> parent >> group && group == pgid)
			members.push_back(stat);
	}
	return members;
}

/* Waits until process group `pgid` is empty (the killed orphans' reaper may take a moment); what is
 * left in it. */
std::vector<std::string> group_left(const std::string &pgid)
{
	std::vector<std::string> left = group_members(pgid);

	for (int tries = 0; !left.empty() && tries < 50; tries++) {
		usleep(100000);
		left = group_members(pgid);
	}
	return left;
}

/* The first `count` lines of the file at `path`. */
std::vector<std::string> first_lines(const std::string &path, size_t count)
{
	std::ifstream in(path);
	std::vector<std::string> lines;
	std::string line;

	while (lines.size() < count && std::getline(in, line))
		lines.push_back(line);
	return lines;
}

/* A command that never ends, and one whose shell has ended while a background child holds the
 * output open: both are cut off at the time-out with their whole process group, the next command
 * runs, and the reports go on. Each command notes its process group (the shell's pid). */
TEST(shellcmd_e2e, TimedOutCommandsAreKilledWithTheirGroupAndReportsGoOn)
{
	temp_dir dir;
	const std::string cfg = "no sysinfo\n"
	                        "shellcmd-timeout 1\n"
	                        "shellcmd hang echo $$ >>" +
	                        dir.file("hang") +
	                        "; echo partial; sleep 1000\n"
	                        "shellcmd background sleep 1000 & echo $$ >>" +
	                        dir.file("background") +
	                        "; echo started\n"
	                        "shellcmd after echo after\n";
	const std::string report = "root\n  shellcmd\n    hang: <TIMEOUT>\n    background: "
	                           "<TIMEOUT>\n    after: after\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

	const std::string &out = monitor.wait_stdout(report, 2, 20s);
	ASSERT_EQ(count_of(out, report), 2u) << out << monitor.err();
	EXPECT_EQ(out.rfind(report + report, 0), 0u) << out;
	for (const char *name : {"hang", "background"}) {
		const std::vector<std::string> groups = first_lines(dir.file(name), 2);
		ASSERT_EQ(groups.size(), 2u) << name;
		for (const auto &pgid : groups)
			EXPECT_EQ(group_left(pgid), std::vector<std::string>{})
			    << name << " " << pgid;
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
