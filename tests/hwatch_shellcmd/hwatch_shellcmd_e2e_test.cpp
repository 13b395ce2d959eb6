/* End-to-end tests of the shell command probe: one-shot reports of the built monitor running
 * real commands. */
#include <string>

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
};

TEST(shellcmd_e2e, WarningsFailTheStart)
{
	expect_warnings_fail_the_start(warning_cases);
}

} // namespace
