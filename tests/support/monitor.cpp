/* Test helper: runs the built hostwatch on a configuration text. */
#include "monitor.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>

std::vector<std::string> oneshot_argv(const std::string &cfg_path,
                                      const std::vector<std::string> &extra,
                                      const std::string &monitor)
{
	std::vector<std::string> argv = {monitor, "-o", "-c", cfg_path};

	argv.insert(argv.end(), extra.begin(), extra.end());
	return argv;
}

run_result run_oneshot_file(const std::string &cfg_path, const std::vector<std::string> &extra,
                            std::chrono::milliseconds timeout, const run_options &opts)
{
	return run_program(oneshot_argv(cfg_path, extra), timeout, opts);
}

run_result run_oneshot(const temp_dir &dir, const std::string &cfg, const run_options &opts)
{
	return run_oneshot_file(dir.write("hostwatch.cfg", cfg), {}, 10s, opts);
}

// The first run finds no counter file and prints 1, the next prints 2. tee writes to a second file
// because writing to the counter itself could truncate it before cat has read it.
std::string cycle_number_command(const std::string &counter)
{
	return "shellcmd n expr $(cat " + counter + " 2>/dev/null || echo 0) + 1 | tee " + counter +
	       ".new && mv " + counter + ".new " + counter + "\n";
}

// The pattern includes the newline, so a number still being written at the end of the log is not
// taken.
std::vector<int> cycle_numbers(const std::string &log)
{
	static const std::regex line("    n: (\\d+)\n");
	std::vector<int> found;

	for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
		found.push_back(std::stoi((*it)[1]));
	return found;
}

// Gives milliseconds since the epoch; the scan ends at the first unfinished line or unreadable
// stamp and keeps the times before it.
std::vector<long long> report_times(const std::string &out)
{
	std::vector<long long> times;
	const std::string key = "{\"time\":\"";

	for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
		struct tm tm = {};
		int ms = 0;

		if (out.find('\n', at) == std::string::npos)
			break;
		const char *stamp = out.c_str() + at + key.size();
		const char *rest = strptime(stamp, "%Y-%m-%dT%H:%M:%S", &tm);
		if (!rest || sscanf(rest, ".%3dZ", &ms) != 1)
			break;
		// timegm() reads the fields as UTC, whatever the local time zone: 1970-01-01T00:00:01.250Z
		// becomes 1 * 1000 + 250 = 1250.
		times.push_back((long long)timegm(&tm) * 1000 + ms);
	}
	return times;
}

void expect_warnings_fail_the_start(std::span<const warning_case> cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const run_result r = run_oneshot(dir, c.cfg);

		EXPECT_TRUE(r.exited && r.status == 2) << r.status;
		const size_t warning = r.err.find(c.warning);
		EXPECT_NE(warning, std::string::npos) << r.err;
		// Searching from the warning's position also checks the order: the parse failure must come
		// after the warning. When the warning is absent, this check fails as well.
		EXPECT_NE(r.err.find("Failed to parse the config file " +
		                         dir.file("hostwatch.cfg") + "\n",
		                     warning),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(r.out, "");
	}
}
