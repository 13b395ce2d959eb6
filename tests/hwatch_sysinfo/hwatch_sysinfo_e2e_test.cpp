/* End-to-end tests of the system information probe: one-shot reports of the built monitor,
 * checked against the kernel's figures in /proc. */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor.h"

namespace
{

// A file that cannot be opened gives an empty string rather than an error. The stream is drained
// to its end instead of being sized first, because files in /proc report a size of 0.
std::string read_file(const char *path)
{
	std::ifstream in(path);
	std::stringstream text;

	text << in.rdbuf();
	return text.str();
}

/* The kernel's figures as /proc shows them, in the report's units. */
struct proc_figures {
	double uptime = 0, load[3] = {0, 0, 0};
	unsigned long total_mib = 0, free_mib = 0, shared_mib = 0;
};

// The kB figure is cut to whole MiB, as in the report: 24680648 kB gives 24102. A missing key
// fails the running test but lets it go on, with 0 as the figure.
unsigned long meminfo_mib(const std::string &meminfo, const std::string &key)
{
	std::istringstream lines(meminfo);
	std::string line;
	unsigned long kib;

	while (std::getline(lines, line)) {
		// A match at position 0 together with the colon takes the whole key, so a longer name that
		// begins or ends with it is passed over.
		if (line.rfind(key + ":", 0) == 0 &&
		    sscanf(line.c_str() + key.size() + 1, "%lu kB", &kib) == 1)
			return kib / 1024;
	}
	ADD_FAILURE() << key << " not in /proc/meminfo";
	return 0;
}

// The newline that ends the text adds no empty line, so a five-line report gives exactly five
// entries.
std::vector<std::string> lines_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> lines;
	std::string line;

	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

/* The text `fmt` makes of the arguments, to compare a parsed line with its exact format. */
template <typename... Args>
std::string format(const char *fmt, Args... args)
{
	char buf[64];

	// A longer text would be cut at 63 characters.
	snprintf(buf, sizeof(buf), fmt, args...);
	return buf;
}

proc_figures read_proc()
{
	proc_figures p;
	// One read serves all three memory figures, so they come from the same text and are not spread
	// over several moments.
	const std::string meminfo = read_file("/proc/meminfo");

	sscanf(read_file("/proc/uptime").c_str(), "%lf", &p.uptime);
	sscanf(read_file("/proc/loadavg").c_str(), "%lf %lf %lf", &p.load[0], &p.load[1],
	       &p.load[2]);
	p.total_mib = meminfo_mib(meminfo, "MemTotal");
	p.free_mib = meminfo_mib(meminfo, "MemFree");
	p.shared_mib = meminfo_mib(meminfo, "Shmem");
	return p;
}

/* `value` lies between the figures taken before and after the report, widened by `slack`. */
template <typename T>
void expect_between(const char *what, double value, T before, T after, double slack)
{
	// Both bounds are made double before the slack is applied, so an unsigned figure smaller than
	// the slack cannot wrap. Taking the smaller and the larger lets a figure fall as well as rise
	// during the run.
	const double lo = std::min<double>(before, after) - slack;
	const double hi = std::max<double>(before, after) + slack;

	EXPECT_GE(value, lo) << what;
	EXPECT_LE(value, hi) << what;
}

TEST(sysinfo_e2e, ReportMatchesProcFigures)
{
	temp_dir dir;
	const proc_figures before = read_proc();
	const run_result r = run_oneshot(dir, "");
	const proc_figures after = read_proc();

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	const std::vector<std::string> lines = lines_of(r.out);
	// The fixed indexes below rely on this count, so a wrong one must end the test here.
	ASSERT_EQ(lines.size(), 5u) << r.out;
	EXPECT_EQ(lines[0], "root");
	EXPECT_EQ(lines[1], "  sysinfo");

	double load[3];
	// Scanning accepts looser texts than the report may print: "0.5" would parse as well. Printing
	// the numbers again and comparing the whole line pins the two decimals and rules out trailing
	// text.
	ASSERT_EQ(sscanf(lines[2].c_str(), "    load: %lf/%lf/%lf", &load[0], &load[1], &load[2]),
	          3)
	    << lines[2];
	EXPECT_EQ(lines[2], format("    load: %.2f/%.2f/%.2f", load[0], load[1], load[2]));
	for (int i = 0; i < 3; i++)
		expect_between("load", load[i], before.load[i], after.load[i], 0.02);

	unsigned long total, free, shared;
	ASSERT_EQ(sscanf(lines[3].c_str(), "    ram: %lu/%lu/%lu", &total, &free, &shared), 3)
	    << lines[3];
	EXPECT_EQ(lines[3], format("    ram: %lu/%lu/%lu", total, free, shared));
	/* The total is fixed; free and shared memory move with what else runs on the host. */
	expect_between("total ram", (double)total, before.total_mib, after.total_mib, 1);
	// A fiftieth of the total is allowed either way, which is 482 MiB on a host with 24102 MiB.
	expect_between("free ram", (double)free, before.free_mib, after.free_mib,
	               (double)total / 50);
	expect_between("shared ram", (double)shared, before.shared_mib, after.shared_mib,
	               (double)total / 50);

	unsigned long days, hours, minutes, seconds;
	ASSERT_EQ(sscanf(lines[4].c_str(), "    uptime: %lud %lu:%lu:%lu", &days, &hours, &minutes,
	                 &seconds),
	          4)
	    << lines[4];
	EXPECT_EQ(lines[4],
	          format("    uptime: %lud %02lu:%02lu:%02lu", days, hours, minutes, seconds));
	// These bounds show that whole days and hours were carried over: 90061 seconds must read 1d
	// 01:01:01, not 0d 25:01:01.
	EXPECT_LT(hours, 24u);
	EXPECT_LT(minutes, 60u);
	EXPECT_LT(seconds, 60u);
	/* The kernel rounds the seconds up for the call and /proc shows hundredths. */
	const double uptime = (double)(days * 86400 + hours * 3600 + minutes * 60 + seconds);
	// With 729.40 before and 729.45 after, the report may say 730, which only the slack of one
	// second lets pass.
	expect_between("uptime", uptime, before.uptime, after.uptime, 1.0);
}

/* The number after `key` at the start of a line of `text`, or -1. */
double figure_after(const std::string &text, const std::string &key)
{
	// The newline in front ties the key to the start of a line. Callers therefore put one before
	// the text, or its first line, such as MemTotal, would not be found.
	const size_t at = text.find("\n" + key);

	return at == std::string::npos ? -1 : std::stod(text.substr(at + 1 + key.size()));
}

TEST(sysinfo_e2e, MetricsMatchMeminfoAndTheKernelsBootTime)
{
	temp_dir dir;
	const std::string prom = dir.file("hostwatch.prom");
	const std::string meminfo_before = "\n" + read_file("/proc/meminfo");
	const run_result r =
	    run_oneshot_file(dir.write("hostwatch.cfg", ""), {"-F", "none", "-P", prom});
	// This is read straight after the run, before any check, to keep the span between the two
	// readings short.
	const std::string meminfo_after = "\n" + read_file("/proc/meminfo");
	const std::string stat = "\n" + read_file("/proc/stat");
	const std::string metrics = "\n" + read_file(prom.c_str());

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	/* The kernel's own boot time, to the second. */
	EXPECT_EQ(figure_after(metrics, "hostwatch_boot_time_seconds "),
	          figure_after(stat, "btime "))
	    << metrics;
	/* The same pages as sysinfo's. */
	EXPECT_EQ(figure_after(metrics, "hostwatch_swap_total_bytes "),
	          figure_after(meminfo_before, "SwapTotal:") * 1024);
	// /proc/meminfo counts in kB and the metrics in bytes, hence the factor 1024. The total also
	// sets the slack for the figures that move.
	const double total = figure_after(meminfo_before, "MemTotal:") * 1024;
	expect_between("available", figure_after(metrics, "hostwatch_memory_available_bytes "),
	               figure_after(meminfo_before, "MemAvailable:") * 1024,
	               figure_after(meminfo_after, "MemAvailable:") * 1024, total / 50);
	expect_between("free swap", figure_after(metrics, "hostwatch_swap_free_bytes "),
	               figure_after(meminfo_before, "SwapFree:") * 1024,
	               figure_after(meminfo_after, "SwapFree:") * 1024, total / 50);
}

struct switch_case {
	const char *why;
	const char *cfg;
	bool on;
};

// The commands count in file order, and repeating one changes nothing.
const switch_case switch_cases[] = {
    {"on by default", "", true},
    {"switched off", "no sysinfo\n", false},
    {"the last command wins", "no sysinfo\nsysinfo\n", true},
    {"the last command wins, off again", "sysinfo\nno sysinfo\nno sysinfo\n", false},
};

TEST(sysinfo_e2e, CommandsSwitchTheProbe)
{
	for (const auto &c : switch_cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const run_result r = run_oneshot(dir, c.cfg);

		ASSERT_TRUE(r.exited && r.status == 0) << r.err;
		const std::vector<std::string> lines = lines_of(r.out);
		if (c.on) {
			ASSERT_EQ(lines.size(), 5u) << r.out;
			EXPECT_EQ(lines[1], "  sysinfo");
			EXPECT_EQ(lines[2].rfind("    load: ", 0), 0u) << lines[2];
			EXPECT_EQ(lines[3].rfind("    ram: ", 0), 0u) << lines[3];
			EXPECT_EQ(lines[4].rfind("    uptime: ", 0), 0u) << lines[4];
		} else {
			// A probe that is switched off leaves no trace, not even a bare "sysinfo" line.
			EXPECT_EQ(r.out, "root\n");
		}
	}
}

} // namespace
