/* End-to-end tests of the file probe: reports of the built monitor on real files and FIFOs. */
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "monitor.h"

namespace
{

using namespace std::string_literals;

/* Digits in a cycle, so that a value one byte too long or short shows. */
std::string digits(size_t n)
{
	std::string s;

	// The digit at index i is i % 10, so digits(12) is "012345678901". A value cut to 511 bytes
	// ends at index 510 in '0'; one byte less would end in '9', one more in '1'.
	for (size_t i = 0; i < n; i++)
		s += (char)('0' + i % 10);
	return s;
}

// One watched path and the value expected for it. The name serves twice, as the file's name in the
// directory and as the watcher's name in the report. The content is a std::string, not a C string,
// because one row holds a NUL byte.
struct content_case {
	const char *why;
	const char *name;
	std::optional<std::string> content; /* none: the path does not exist */
	std::string value;
};

// The s suffix gives each literal its full length: "ab\0cd\n"s has six bytes, while a plain
// literal turned into a string would end after "ab" and the NUL row would test nothing.
const content_case content_cases[] = {
    {"only the first line is read", "lines", "first\nsecond\n"s, "first"},
    {"a long line is cut to 511 bytes", "long", digits(600) + "\n", digits(511)},
    {"511 bytes and the newline fill the buffer", "exact", digits(511) + "\n", digits(511)},
    {"a carriage return before the newline stays", "crlf", "dos\r\nline\r\n"s, "dos\r"},
    {"no newline: the whole content", "nonl", "no newline"s, "no newline"},
    {"the value ends at a NUL byte", "nul", "ab\0cd\n"s, "ab"},
    {"no byte at all", "empty", ""s, "<EMPTY>"},
    {"an empty first line is an empty value", "blank", "\nsecond\n"s, ""},
    {"a path that does not exist", "missing", std::nullopt, "<NOTFOUND>"},
};

TEST(file_e2e, ReportsFirstLineOfEachFile)
{
	// All rows share one run. The configuration and the expected report grow in step, so the order
	// of the rows is also the order of the leaves.
	temp_dir dir;
	std::string cfg = "no sysinfo\n", want = "root\n  file\n";

	for (const auto &c : content_cases) {
		// A row without content only gets a path. Nothing is created there, which is what makes it
		// the missing file.
		const std::string path =
		    c.content ? dir.write(c.name, *c.content) : dir.file(c.name);
		cfg += "file "s + c.name + " " + path + "\n";
		want += "    "s + c.name + ": " + c.value + "\n";
	}
	/* Opens, but reading a directory fails. */
	cfg += "file dir " + dir.path() + "\n";
	want += "    dir: <EMPTY>\n";

	const run_result r = run_oneshot(dir, cfg);
	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, want);
}

/* Neither the open nor the read of a FIFO waits for a writer: without one, or with nothing
 * written, the FIFO is empty, and the reports go on. */
TEST(file_e2e, FifoWithoutWriterIsEmptyEveryCycle)
{
	// The watcher "after" stands behind the FIFO in the configuration, so its line can appear only
	// if the poll got past the FIFO.
	temp_dir dir;
	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::string cfg =
	    "no sysinfo\nfile fifo " + fifo + "\nfile after " + dir.write("after", "A\n") + "\n";
	const std::string report = "root\n  file\n    fifo: <EMPTY>\n    after: A\n";
	child_process monitor({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg)});

	// Without -o the monitor keeps reporting. Three whole reports show that a later cycle does not
	// hang on the FIFO either.
	EXPECT_EQ(count_of(monitor.wait_stdout(report, 3), report), 3u) << monitor.err();
}

TEST(file_e2e, FifoWithWriterReportsTheLineWritten)
{
	temp_dir dir;
	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	/* The writer keeps the FIFO open (read-write, so that its own open does not wait). */
	child_process writer(
	    {"/bin/sh", "-c", "exec 3<>\"$0\"; echo line >&3; echo ready; exec sleep 30", fifo});
	// The shell takes the FIFO's path as $0 and prints "ready" only after the line is written, so
	// the monitor cannot open the FIFO too early. The sleep inherits descriptor 3; if the last
	// descriptor closed, the kernel would drop the unread line.
	ASSERT_NE(writer.wait_stdout("ready\n").find("ready\n"), std::string::npos) << writer.err();

	const run_result r = run_oneshot(dir, "no sysinfo\nfile fifo " + fifo + "\n");
	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n  file\n    fifo: line\n");
}

TEST(file_e2e, WatchersKeepConfigurationOrder)
{
	temp_dir dir;
	// Two watchers, c and c2, read this one file: names must differ, paths need not.
	const std::string shared = dir.write("shared", "same\n");
	const std::string cfg = "no sysinfo\n"
	                        "file b " +
	                        dir.write("b", "B\n") +
	                        "\n"
	                        "file a " +
	                        dir.write("a", "A\n") +
	                        "\n"
	                        "file c " +
	                        shared +
	                        "\n"
	                        "file c2 " +
	                        shared +
	                        "\n"
	                        "file gone " +
	                        dir.write("gone", "gone\n") +
	                        "\n"
	                        "no file gone\n"
	                        "file re " +
	                        dir.write("old", "old\n") +
	                        "\n"
	                        "no file re\n"
	                        "file re " +
	                        dir.write("new", "new\n") + "\n";

	const run_result r = run_oneshot(dir, cfg);
	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	// The names are out of alphabetical order, so a sorted list would fail here. "gone" leaves no
	// line, and "re" shows the path of its second adding, not that of the removed one.
	EXPECT_EQ(r.out, "root\n  file\n    b: B\n    a: A\n    c: same\n    c2: same\n"
	                 "    re: new\n");
}

TEST(file_e2e, NothingConfiguredAddsNoNode)
{
	temp_dir dir;
	// The path is never polled, as its watcher is removed while the configuration is read. With no
	// watcher left, even the "file" node is absent.
	const run_result r = run_oneshot(dir, "no sysinfo\nfile a /x\nno file a\n");

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n");
}

// Each row gives the configuration after its description, then the warning it causes. The first
// row uses two different paths, so it is the name alone that makes a duplicate.
const warning_case warning_cases[] = {
    {"a name configured twice", "file a /one\nfile a /two\n",
     "Couldn't add file-watcher, maybe it exists?\n"},
    {"removing a name never configured", "file a /one\nno file b\n",
     "Cannot find file-watcher for 'b'\n"},
    {"removing a name twice", "file a /one\nno file a\nno file a\n",
     "Cannot find file-watcher for 'a'\n"},
};

TEST(file_e2e, WarningsFailTheStart)
{
	expect_warnings_fail_the_start(warning_cases);
}

} // namespace
