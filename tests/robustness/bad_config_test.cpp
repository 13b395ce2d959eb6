/* End-to-end tests of the monitor against configuration files that nobody would write on purpose:
 * random bytes, lines of 100 KB, 10,000 commands. A file that fails is named with its line, a
 * valid one gives a complete report; the monitor never crashes and never hangs. */
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "monitor.h"
#include "process.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace
{

/* Safety bound for one run; the sanitizer build is several times slower than the plain one. */
constexpr auto RUN_BOUND = 60s;

/* Runs the monitor once (-o) on a configuration of `content`; the file's path in *path. */
run_result run_config(const temp_dir &dir, const std::string &content, std::string *path)
{
	*path = dir.write("h.cfg", content);
	return run_oneshot_file(*path, {}, RUN_BOUND);
}

/* The number of the first line that is neither blank nor a comment (or holds a NUL byte): the
 * line that a file of garbage must fail on. 0 when there is none. */
unsigned first_command_line(std::string_view content)
{
	unsigned number = 0;

	while (!content.empty()) {
		const size_t end = content.find('\n');
		const std::string_view line = content.substr(0, end);
		number++;
		const size_t first = line.find_first_not_of(" \t\r\n\v\f");
		if (line.find('\0') != line.npos ||
		    (first != line.npos && line[first] != '!' && line[first] != '#'))
			return number;
		if (end == content.npos)
			break;
		content.remove_prefix(end + 1);
	}
	return 0;
}

/* Checks a failed run: exit 2, no report, and on stderr one line naming the file and `line`
 * followed by the monitor's closing message. */
void expect_failure_at(const run_result &r, const std::string &path, unsigned line)
{
	EXPECT_TRUE(r.exited && r.status == 2)
	    << "status " << r.status << ", timed out " << r.timed_out << "\n"
	    << r.err.substr(0, 500);
	EXPECT_EQ(r.out, "");
	const std::string closing = "Failed to parse the config file " + path + "\n";
	ASSERT_GT(r.err.size(), closing.size()) << r.err;
	EXPECT_EQ(r.err.rfind(path + ":" + std::to_string(line) + ": ", 0), 0u)
	    << r.err.substr(0, 500);
	EXPECT_EQ(r.err.substr(r.err.size() - closing.size()), closing);
	EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err.substr(0, 500);
}

/* `size` bytes from a fixed-seed generator: drawn from `alphabet`, or any byte when empty. */
std::string random_bytes(unsigned seed, size_t size, std::string_view alphabet = {})
{
	std::mt19937 gen(seed);
	std::string bytes;

	while (bytes.size() < size) {
		const unsigned r = gen();
		bytes.push_back(alphabet.empty() ? (char)(r & 0xff)
		                                 : alphabet[r % alphabet.size()]);
	}
	return bytes;
}

/* Every byte but NUL, with line ends and blanks more frequent: bytes of 0x80 and more never make
 * valid UTF-8 here, since they are drawn independently. */
std::string no_nul_alphabet()
{
	std::string alphabet = "\n\n\n\n    \t\r!#";

	for (int c = 1; c < 256; c++)
		alphabet.push_back((char)c);
	return alphabet;
}

struct random_file {
	const char *why;
	std::string valid;   /* whole lines that run */
	std::string garbage; /* what follows them */
};

TEST(bad_config, RandomBytesFailOnTheirFirstCommandLine)
{
	const std::string words = "abcdefghijklmnopqrstuvwxyz0123456789.-:<> \n";
	const random_file files[] = {
	    {"any byte, NUL included", "", random_bytes(1, 4096)},
	    {"any byte, another seed", "", random_bytes(2, 65536)},
	    {"no NUL, invalid UTF-8, many line ends", "",
	     random_bytes(3, 20000, no_nul_alphabet())},
	    {"no NUL, another seed", "", random_bytes(4, 20000, no_nul_alphabet())},
	    {"lower-case words and blanks, like commands", "", random_bytes(5, 20000, words)},
	    {"garbage after valid commands", "no sysinfo\n! a comment\n\n   \nsysinfo\n",
	     random_bytes(6, 4096)},
	    {"a NUL inside an otherwise valid line", "no sysinfo\n", std::string("sys\0info\n", 9)},
	    {"UTF-8 that is no command", "no sysinfo\n", "\xc3\xa9t\xc3\xa9\n"},
	    {"a lone continuation byte and an overlong form", "", "\x80\xc0\xaf\n"},
	};
	temp_dir dir;

	for (const random_file &f : files) {
		SCOPED_TRACE(f.why);
		const unsigned line = first_command_line(f.garbage);
		ASSERT_GT(line, 0u);
		std::string path;
		const run_result r = run_config(dir, f.valid + f.garbage, &path);
		expect_failure_at(r, path, count_of(f.valid, "\n") + line);
	}
}

/* A report of the file probe alone: "file" and one leaf per watcher. */
std::string file_report(const std::vector<std::pair<std::string, std::string>> &leaves)
{
	std::string report = "root\n  file\n";

	for (const auto &[name, value] : leaves)
		report += "    " + name + ": " + value + "\n";
	return report;
}

TEST(bad_config, LinesOf100KB)
{
	temp_dir dir;
	const std::string k100(100000, 'a');
	const std::string ok = dir.write("ok", "ok\n");
	const std::string long_line = dir.write("long-line", std::string(100000, 'L') + "\n2\n");
	const struct {
		const char *why;
		std::string config;
		std::string report; /* empty: the line fails */
	} rows[] = {
	    {"a shell command of 100 KB: the first 511 bytes of its output",
	     "no sysinfo\nshellcmd big echo " + k100 + "\n",
	     "root\n  shellcmd\n    big: " + std::string(511, 'a') + "\n"},
	    {"a shell command beyond the kernel's limit for one argument cannot start",
	     "no sysinfo\nshellcmd big echo " + k100 + k100 + "\n",
	     "root\n  shellcmd\n    big: <popen failed ("},
	    {"a path of 100 KB names no file", "no sysinfo\nfile big /" + k100 + "\n",
	     file_report({{"big", "<NOTFOUND>"}})},
	    {"a watcher name of 100 KB", "no sysinfo\nfile " + k100 + " " + ok + "\n",
	     file_report({{k100, "ok"}})},
	    {"a file whose first line has 100 KB: its first 511 bytes",
	     "no sysinfo\nfile l " + long_line + "\n", file_report({{"l", std::string(511, 'L')}})},
	    {"100 KB of blanks is an empty line",
	     "no sysinfo\n" + std::string(100000, ' ') + "\nfile f " + ok + "\n",
	     file_report({{"f", "ok"}})},
	    {"a comment of 100 KB", "no sysinfo\n!" + k100 + "\nfile f " + ok + "\n",
	     file_report({{"f", "ok"}})},
	    {"100 KB of garbage", "no sysinfo\n" + k100 + "\n", ""},
	    {"a valid command followed by 100 KB of further words",
	     "no sysinfo\nfile f " + ok + std::string(50000, ' ') + k100 + "\n", ""},
	    {"100 KB without a line end", "no sysinfo\n" + k100, ""},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.why);
		std::string path;
		const run_result r = run_config(dir, row.config, &path);
		if (row.report.empty()) {
			expect_failure_at(r, path, 2);
			continue;
		}
		EXPECT_TRUE(r.exited && r.status == 0) << r.err.substr(0, 500);
		EXPECT_EQ(r.err, "");
		if (row.report.back() == '\n')
			EXPECT_EQ(r.out, row.report);
		else
			EXPECT_EQ(r.out.rfind(row.report, 0), 0u) << r.out.substr(0, 500);
	}
}

TEST(bad_config, TenThousandFileWatchersMakeOneCompleteReport)
{
	temp_dir dir;
	std::string cfg = "no sysinfo\n";
	std::vector<std::pair<std::string, std::string>> leaves;
	for (int i = 0; i < 10000; i++) {
		const std::string name = "w" + std::to_string(i);
		cfg +=
		    "file " + name + " " + dir.write(name, "v" + std::to_string(i) + "\n") + "\n";
		leaves.emplace_back(name, "v" + std::to_string(i));
	}
	std::string path;

	const run_result r = run_config(dir, cfg, &path);
	EXPECT_TRUE(r.exited && r.status == 0) << r.err.substr(0, 500);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == file_report(leaves)) << r.out.substr(0, 500);

	/* The same with a bad last line: named by its number, nothing reported. */
	const run_result bad = run_config(dir, cfg + "file w0\n", &path);
	expect_failure_at(bad, path, 10002);
}

TEST(bad_config, TenThousandVariablesOfOneCtrlClient)
{
	/* Each "get-variable" line climbs from the previous variable's node to the client's. */
	ctrl_peer peer;
	std::string cfg =
	    "no sysinfo\nctrl-client gw 127.0.0.1 " + std::to_string(peer.port()) + "\n";
	std::string expected = "root\n  gw\n";
	for (int i = 0; i < 10000; i++) {
		const std::string name = "v" + std::to_string(i);
		peer.set(name, std::to_string(i));
		cfg += " get-variable " + name + "\n";
		expected += "    " + name + ": " + std::to_string(i) + "\n";
	}
	temp_dir dir;
	std::string path;

	const run_result r = run_config(dir, cfg, &path);
	EXPECT_TRUE(r.exited && r.status == 0) << r.err.substr(0, 500);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == expected) << r.out.substr(0, 500);
	EXPECT_EQ(peer.requests().size(), 10000u);
}

} // namespace
