/* Unit tests of the system information probe, fed chosen kernel figures through its seam. */
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_sysinfo.h"
#include "probe_test.h"
#include "process.h"
#include "tempdir.h"
#include "value_node.h"

namespace
{

// The fake call hands out this structure, or fails with the result below when that is negative.
// Both are global because the seam is a plain function pointer that carries no context.
struct sysinfo fake_info;
int fake_result;

int fake_sysinfo(struct sysinfo *info)
{
	// On failure the caller's structure is left untouched, so a probe that went on regardless
	// would print figures that nobody set.
	if (fake_result < 0)
		return fake_result;
	*info = fake_info;
	return 0;
}

/* The clocks' readings of one poll in nanoseconds: the boot-time clock, the real-time clock,
 * the boot-time clock again. None: the clocks cannot be read. */
std::vector<std::array<int64_t, 3>> clock_polls;
// Counts the successful readings over all polls since it was last set to 0. Divided by three it
// gives the poll and the remainder gives the reading within it: after 4 readings, the next is the
// second one of poll 1. It has to be zeroed whenever clock_polls is replaced.
size_t clock_reads;

int fake_clock(clockid_t clock, struct timespec *ts)
{
	const size_t poll = clock_reads / 3, read = clock_reads % 3;

	// Past the last listed poll every reading fails, and with an empty list the first one does.
	// Failed readings are not counted.
	if (poll >= clock_polls.size()) {
		errno = EINVAL;
		return -1;
	}
	clock_reads++;
	const int64_t ns = clock_polls[poll][read];
	// This pins the order of the calls: the real-time reading must lie between two boot-time ones,
	// which bound the moment it was taken.
	EXPECT_EQ(clock, read == 1 ? CLOCK_REALTIME : CLOCK_BOOTTIME);
	ts->tv_sec = ns / 1000000000;
	ts->tv_nsec = ns % 1000000000;
	// Division cuts toward zero, but tv_nsec must lie within 0 to 999999999. A reading of -10 ns
	// would first give 0 s and -10 ns, and is turned into -1 s and 999999990 ns.
	if (ts->tv_nsec < 0) {
		ts->tv_sec--;
		ts->tv_nsec += 1000000000;
	}
	return 0;
}

// Swaps the probe's three outside sources, the kernel call, the meminfo path and the clock, for
// fakes, and puts the real ones back afterwards. The seams are globals, so a fake left in place
// would leak into later tests.
class sysinfo_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_state_test::SetUp();
		saved_call_ = hwatch_sysinfo_call;
		hwatch_sysinfo_call = fake_sysinfo;
		fake_info = {};
		// With a unit of 1 the memory figures count bytes, unless a test sets another unit.
		fake_info.mem_unit = 1;
		fake_result = 0;
		/* Unless a test gives them, no meminfo file and no clocks: no figures of theirs. */
		saved_meminfo_ = hwatch_meminfo_path;
		// The global path points into this string, so the member must stay unchanged for as long
		// as the seam is in use.
		meminfo_ = dir_.file("meminfo");
		hwatch_meminfo_path = meminfo_.c_str();
		saved_clock_ = hwatch_sysinfo_clock;
		hwatch_sysinfo_clock = fake_clock;
		clock_polls.clear();
		clock_reads = 0;
	}
	/* Puts the kernel call back into the seam. */
	void restore_call() { hwatch_sysinfo_call = saved_call_; }
	/* Puts the real meminfo file and clocks back. */
	void restore_sources()
	{
		hwatch_meminfo_path = saved_meminfo_;
		hwatch_sysinfo_clock = saved_clock_;
	}
	void TearDown() override
	{
		// A test may have restored the seams already. Doing it again is harmless, since the saved
		// pointers are kept.
		restore_call();
		restore_sources();
		probe_state_test::TearDown();
	}
	/* Writes the meminfo file's text in place, as the kernel changes it. */
	void write_meminfo(const std::string &text)
	{
		// Truncating keeps the same file, so a descriptor the probe holds open sees the new text.
		// Replacing the file would leave that descriptor on the old one. The stream is closed on
		// return, so the text is complete before the next poll.
		std::ofstream out(meminfo_, std::ios::trunc);
		out << text;
	}

	/* Polls once; returns the poll's result and the report's lines below the root, indented
	 * from the root's children, and the sample lines of its figures in `samples`. */
	int poll(std::vector<std::string> &lines, std::string *samples = nullptr)
	{
		// Each poll fills a tree of its own, so nothing from an earlier cycle shows in the report.
		// New lines are appended to `lines`, which a caller has to clear between polls, while
		// `samples` is overwritten.
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		const int rc = hwatch_sysinfo_poll(root);
		std::istringstream report(report_text(root));
		std::string line;

		// The root's own line is dropped, and two blanks are cut from the others: "    load: 1.00"
		// becomes "  load: 1.00".
		std::getline(report, line);
		while (std::getline(report, line))
			lines.push_back(line.substr(2));
		if (samples)
			*samples = report_samples(root);
		// Both texts are made from the tree, so it is freed only after them.
		value_node_del(root);
		return rc;
	}

      private:
	int (*saved_call_)(struct sysinfo *) = nullptr;
	const char *saved_meminfo_ = nullptr;
	int (*saved_clock_)(clockid_t, struct timespec *) = nullptr;
	temp_dir dir_;
	std::string meminfo_;
};

/* The lines of `samples` of the families that begin with one of `prefixes`. */
std::string samples_of(const std::string &samples, std::initializer_list<const char *> prefixes)
{
	// Lines keep the order they have in `samples`, and a family that is absent simply adds
	// nothing. Prefixes must not overlap, or a line matching two of them would be picked twice.
	std::istringstream in(samples);
	std::string line, picked;

	while (std::getline(in, line)) {
		for (const char *prefix : prefixes) {
			if (line.rfind(prefix, 0) == 0)
				picked += line + "\n";
		}
	}
	return picked;
}

// One set of kernel figures with the two forms expected of it: the short texts of the report and
// the exact samples. Memory is given in units of mem_unit, not in bytes.
struct figures_case {
	const char *why;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram;
	unsigned int mem_unit;
	long uptime;
	const char *load, *ram, *uptime_text;
	const char *samples; /* the exact figures beside the rounded and cut texts */
};

constexpr unsigned long MIB = 1048576;

// Loads are fixed-point numbers with 65536 for 1, so 98304 is 1.50, and 655 is 0.00999, shown as
// 0.01. With a unit of 4096, 511 units are 2093056 bytes, shown as 1 MiB. With a unit of
// 0x80000000, 1048576 divided by the unit would be 0, yet 3 units must give 6144 MiB. The largest
// loads fill the 31 characters in the middle of the second number, while their samples stay whole.
const figures_case figures_cases[] = {
    {"65536 is 1.00; MiB cut, not rounded; uptime 0",
     {65536, 0, 98304},
     MIB,
     2 * MIB - 1,
     MIB - 1,
     1,
     0,
     "1.00/0.00/1.50",
     "1/1/0",
     "0d 00:00:00",
     "hostwatch_load1 1\n"
     "hostwatch_load5 0\n"
     "hostwatch_load15 1.5\n"
     "hostwatch_memory_total_bytes 1048576\n"
     "hostwatch_memory_free_bytes 2097151\n"
     "hostwatch_memory_shared_bytes 1048575\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 0\n"},
    {"loads round to two decimals; unit 4096 is 256 units a MIB; one of each time unit",
     {655, 327, 6553600},
     256,
     511,
     255,
     4096,
     86400 + 3600 + 60 + 1,
     "0.01/0.00/100.00",
     "1/1/0",
     "1d 01:01:01",
     "hostwatch_load1 0.0099945068359375\n"
     "hostwatch_load5 0.0049896240234375\n"
     "hostwatch_load15 100\n"
     "hostwatch_memory_total_bytes 1048576\n"
     "hostwatch_memory_free_bytes 2093056\n"
     "hostwatch_memory_shared_bytes 1044480\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 90061\n"},
    {"a unit of exactly 1 MIB counts units as MIB; hours stop at 23",
     {0, 0, 0},
     7,
     3,
     0,
     1048576,
     86400 - 1,
     "0.00/0.00/0.00",
     "7/3/0",
     "0d 23:59:59",
     "hostwatch_load1 0\n"
     "hostwatch_load5 0\n"
     "hostwatch_load15 0\n"
     "hostwatch_memory_total_bytes 7340032\n"
     "hostwatch_memory_free_bytes 3145728\n"
     "hostwatch_memory_shared_bytes 0\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 86399\n"},
    {"units above 1 MIB would make a zero divisor",
     {0, 0, 0},
     3,
     1,
     5,
     0x80000000u,
     0,
     "0.00/0.00/0.00",
     "6144/2048/10240",
     "0d 00:00:00",
     "hostwatch_load1 0\n"
     "hostwatch_load5 0\n"
     "hostwatch_load15 0\n"
     "hostwatch_memory_total_bytes 6442450944\n"
     "hostwatch_memory_free_bytes 2147483648\n"
     "hostwatch_memory_shared_bytes 10737418240\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 0\n"},
    {"real 64-bit figures in bytes",
     {0, 0, 0},
     25273036800ul,
     24976470016ul,
     14049280,
     1,
     729,
     "0.00/0.00/0.00",
     "24102/23819/13",
     "0d 00:12:09",
     "hostwatch_load1 0\n"
     "hostwatch_load5 0\n"
     "hostwatch_load15 0\n"
     "hostwatch_memory_total_bytes 25273036800\n"
     "hostwatch_memory_free_bytes 24976470016\n"
     "hostwatch_memory_shared_bytes 14049280\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 729\n"},
    {"the day count grows without bound",
     {0, 0, 0},
     0,
     0,
     0,
     1,
     36500L * 86400 + 59,
     "0.00/0.00/0.00",
     "0/0/0",
     "36500d 00:00:59",
     "hostwatch_load1 0\n"
     "hostwatch_load5 0\n"
     "hostwatch_load15 0\n"
     "hostwatch_memory_total_bytes 0\n"
     "hostwatch_memory_free_bytes 0\n"
     "hostwatch_memory_shared_bytes 0\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 3153600059\n"},
    {"a value is cut to 31 characters",
     {ULONG_MAX, ULONG_MAX, ULONG_MAX},
     0,
     0,
     0,
     1,
     0,
     "281474976710656.00/281474976710",
     "0/0/0",
     "0d 00:00:00",
     "hostwatch_load1 281474976710656\n"
     "hostwatch_load5 281474976710656\n"
     "hostwatch_load15 281474976710656\n"
     "hostwatch_memory_total_bytes 0\n"
     "hostwatch_memory_free_bytes 0\n"
     "hostwatch_memory_shared_bytes 0\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_uptime_seconds 0\n"},
};

TEST_F(sysinfo_probe, FormatsLoadRamAndUptimeInThatOrderWithTheirExactFigures)
{
	for (const auto &c : figures_cases) {
		SCOPED_TRACE(c.why);
		// The swap fields are not set here and stay 0 from SetUp, so every case expects two swap
		// samples of 0.
		fake_info.loads[0] = c.loads[0];
		fake_info.loads[1] = c.loads[1];
		fake_info.loads[2] = c.loads[2];
		fake_info.totalram = c.totalram;
		fake_info.freeram = c.freeram;
		fake_info.sharedram = c.sharedram;
		fake_info.mem_unit = c.mem_unit;
		fake_info.uptime = c.uptime;

		std::vector<std::string> lines;
		std::string samples;
		EXPECT_EQ(poll(lines, &samples), 0);
		// The whole text is compared, which also pins the order of the families and shows that no
		// available memory or boot time appears without a meminfo file and clocks.
		EXPECT_EQ(samples, c.samples);
		const std::vector<std::string> want = {
		    "sysinfo",
		    std::string("  load: ") + c.load,
		    std::string("  ram: ") + c.ram,
		    std::string("  uptime: ") + c.uptime_text,
		};
		EXPECT_EQ(lines, want);
	}
}

TEST_F(sysinfo_probe, FailingCallLeavesBareNodeAndReturnsItsResult)
{
	// Any negative number makes the fake fail. The poll has to pass on this very one, not a
	// general error.
	fake_result = -14;
	std::vector<std::string> lines;
	std::string samples;

	EXPECT_EQ(poll(lines, &samples), -14);
	// The probe's node is there even when the call fails, but it has no children and no samples.
	EXPECT_EQ(lines, std::vector<std::string>{"sysinfo"});
	EXPECT_EQ(samples, "");

	/* The next cycle tries again. */
	fake_result = 0;
	// The line of the failed poll is still in the vector and would be counted with the four new
	// ones.
	lines.clear();
	EXPECT_EQ(poll(lines), 0);
	EXPECT_EQ(lines.size(), 4u);
}

/* The start of a real /proc/meminfo. */
const char meminfo_start[] = "MemTotal:       24680648 kB\n"
                             "MemFree:        20722740 kB\n"
                             "MemAvailable:   23938400 kB\n"
                             "Buffers:           41112 kB\n";
// A 64-bit constant keeps the products below in 64 bits: 1700000100 * NS is about 1.7e18, under
// the limit of about 9.2e18.
constexpr int64_t NS = 1000000000;

// What the three sources deliver for one poll and the samples that must follow. A source that
// delivers nothing removes its own family only, and the swap figures stay because they come from
// the kernel call.
struct sources_case {
	const char *why;
	std::optional<std::string> meminfo; /* none: no such file */
	unsigned long totalswap, freeswap;
	unsigned int mem_unit;
	std::vector<std::array<int64_t, 3>> clocks; /* of the one poll; none: they fail */
	const char *samples; /* of the available, swap and boot time families */
};

const sources_case sources_cases[] = {
    {"MemAvailable in bytes, swap in units, boot time in whole seconds",
     meminfo_start,
     4096,
     1024,
     4096,
     {{100 * NS + 250000000, 1700000100 * NS + 750000000, 100 * NS + 250000100}},
     "hostwatch_memory_available_bytes 24512921600\n"
     "hostwatch_swap_total_bytes 16777216\n"
     "hostwatch_swap_free_bytes 4194304\n"
     "hostwatch_boot_time_seconds 1700000000\n"},
    {"the boot time is rounded down, not to the nearest second",
     meminfo_start,
     0,
     0,
     1,
     {{100 * NS + 400000000, 1700000100 * NS + 300000000, 100 * NS + 400000000}},
     "hostwatch_memory_available_bytes 24512921600\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_boot_time_seconds 1699999999\n"},
    {"a real-time clock behind the boot-time clock: before 1970, rounded down",
     meminfo_start,
     0,
     0,
     1,
     {{10 * NS, 5 * NS + 500000000, 10 * NS}},
     "hostwatch_memory_available_bytes 24512921600\n"
     "hostwatch_swap_total_bytes 0\n"
     "hostwatch_swap_free_bytes 0\n"
     "hostwatch_boot_time_seconds -5\n"},
    {"64-bit swap figures",
     std::nullopt,
     25273036800ul,
     24976470016ul,
     1,
     {},
     "hostwatch_swap_total_bytes 25273036800\nhostwatch_swap_free_bytes 24976470016\n"},
    {"no meminfo file, no clocks: only the swap",
     std::nullopt,
     1,
     1,
     1,
     {},
     "hostwatch_swap_total_bytes 1\nhostwatch_swap_free_bytes 1\n"},
    {"a kernel before 3.14 has no MemAvailable line",
     "MemTotal:       24680648 kB\nMemFree:        20722740 kB\nBuffers:           41112 kB\n",
     0,
     0,
     1,
     {},
     "hostwatch_swap_total_bytes 0\nhostwatch_swap_free_bytes 0\n"},
    {"a MemAvailable line cut by the end of what is read gives no figure, not a cut number",
     std::string(256 - 18, '#') + "\nMemAvailable:   23938400 kB\n",
     0,
     0,
     1,
     {},
     "hostwatch_swap_total_bytes 0\nhostwatch_swap_free_bytes 0\n"},
    {"the same line whole within what is read",
     std::string(256 - 30, '#') + "\nMemAvailable:   23938400 kB\n",
     0,
     0,
     1,
     {},
     "hostwatch_memory_available_bytes 24512921600\n"
     "hostwatch_swap_total_bytes 0\nhostwatch_swap_free_bytes 0\n"},
    {"the boot time is unknown when the readings lie on either side of a whole second",
     std::nullopt,
     0,
     0,
     1,
     {{100 * NS - 10, 1700000100 * NS, 100 * NS + 10}},
     "hostwatch_swap_total_bytes 0\nhostwatch_swap_free_bytes 0\n"},
};

TEST_F(sysinfo_probe, MemoryAvailableSwapAndBootTimeAreFiguresOfRamAndUptime)
{
	// The reset at the end of each round also has to forget the boot time. Otherwise the last
	// case, which expects none, would show the one found by an earlier case.
	for (const sources_case &c : sources_cases) {
		SCOPED_TRACE(c.why);
		// An earlier case may have left a file behind, so a case without one has to remove it. If
		// there is none, the failing unlink does no harm.
		if (c.meminfo)
			write_meminfo(*c.meminfo);
		else
			unlink(hwatch_meminfo_path);
		fake_info.totalswap = c.totalswap;
		fake_info.freeswap = c.freeswap;
		fake_info.mem_unit = c.mem_unit;
		// Three units are less than 1 MiB with the units used here, so the ram line must read
		// 0/0/0 whatever the available memory and swap are.
		fake_info.totalram = 3;
		clock_polls = c.clocks;
		// The count starts over with the new list. Left at 3, it would point past the single poll
		// and the clocks would fail.
		clock_reads = 0;

		std::vector<std::string> lines;
		std::string samples;
		EXPECT_EQ(poll(lines, &samples), 0);
		EXPECT_EQ(samples_of(samples, {"hostwatch_memory_available", "hostwatch_swap",
		                               "hostwatch_boot_time"}),
		          c.samples);
		/* The texts are as they were. */
		ASSERT_EQ(lines.size(), 4u);
		EXPECT_EQ(lines[2],
		          "  ram: " + std::to_string(3ull * c.mem_unit / 1048576) + "/0/0");
		EXPECT_EQ(lines[3], "  uptime: 0d 00:00:00");
		/* The next case opens its file anew. */
		hwatch_sysinfo_reset(g_oss);
	}
}

TEST_F(sysinfo_probe, BootTimeOfAReadingOnASecondsBoundaryIsTheLastOneKnown)
{
	const int64_t boot = 1700000000 * NS;
	// The second poll puts the boot time 490 to 500 ns past 1700000000, which settles the second.
	// The third lies 10 ns to either side of it and repeats the known value. The fourth finds it
	// almost a second earlier and replaces that value, although it is lower. The fifth lies
	// between 5 ns after and 15 ns before the boundary, so the replaced value is the one repeated.
	clock_polls = {
	    {100 * NS - 10, boot + 100 * NS, 100 * NS + 10},     /* unknown, none before */
	    {100 * NS, boot + 100 * NS + 500, 100 * NS + 10},    /* 1700000000 */
	    {200 * NS - 10, boot + 200 * NS, 200 * NS + 10},     /* unknown: the last one */
	    {300 * NS, boot + 299 * NS + 5, 300 * NS},           /* the clock was set back */
	    {400 * NS - 10, boot + 400 * NS - 5, 400 * NS + 10}, /* unknown: the last one */
	};
	std::vector<std::string> want = {
	    "", "1700000000", "1700000000", "1699999999", "1699999999",
	};

	// There is no reset between these polls, since the last known value has to be carried from one
	// to the next.
	for (const std::string &seconds : want) {
		std::vector<std::string> lines;
		std::string samples;
		EXPECT_EQ(poll(lines, &samples), 0);
		EXPECT_EQ(samples_of(samples, {"hostwatch_boot_time"}),
		          seconds.empty() ? "" : "hostwatch_boot_time_seconds " + seconds + "\n")
		    << "poll " << clock_reads / 3;
	}
	// A poll whose second is undecided must not read the clocks again: five polls take exactly 15
	// readings.
	EXPECT_EQ(clock_reads, 15u) << "three readings per poll";
}

TEST_F(sysinfo_probe, MeminfoStaysOpenAndIsReadFromItsStartEveryCycle)
{
	std::vector<std::string> lines;
	std::string samples;
	// Taken before the first poll, so the counts below show just what the probe opens and closes.
	const unsigned before = open_descriptors();

	/* Missing at first: tried again in the next cycle. */
	unlink(hwatch_meminfo_path);
	EXPECT_EQ(poll(lines, &samples), 0);
	EXPECT_EQ(samples_of(samples, {"hostwatch_memory_available"}), "");
	// A failed attempt to open the file must not leave a descriptor behind, as it is repeated in
	// each cycle.
	EXPECT_EQ(open_descriptors(), before);

	// The figure gets shorter and then longer, so remains of an earlier text would show. Reading
	// on from the previous position instead of the start would miss the line. The last figure does
	// not fit in 32 bits.
	for (const char *kib : {"23938400", "7", "123456789012"}) {
		write_meminfo(std::string("MemTotal:       24680648 kB\nMemAvailable:   ") + kib +
		              " kB\n");
		EXPECT_EQ(poll(lines, &samples), 0);
		EXPECT_EQ(samples_of(samples, {"hostwatch_memory_available"}),
		          "hostwatch_memory_available_bytes " +
		              std::to_string(std::stoull(kib) * 1024) + "\n");
		EXPECT_EQ(open_descriptors(), before + 1) << "one descriptor, kept";
	}
	// The number is copied while the probe's state exists, as the reset below leaves the pointer
	// null.
	const int fd = g_oss->sysinfo->meminfo_fd;
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "no command the monitor starts inherits it";
	hwatch_sysinfo_reset(g_oss);
	EXPECT_EQ(g_oss->sysinfo, nullptr);
	EXPECT_EQ(open_descriptors(), before) << "the reset closes it";
}

// The parser works on the text alone, so these cases need no fixture, file or seam.
TEST(meminfo_available, TheMemAvailableLineOnly)
{
	// The line counts only when it is complete: the name at its start, digits, the unit and the
	// newline. The limit is that of the bytes, not of the kB: 18014398509481983 * 1024 is 1024
	// short of 2^64, and one kB more would wrap to 0.
	const struct {
		const char *why;
		const char *text;
		bool found;
		uint64_t bytes;
	} cases[] = {
	    {"the third line", meminfo_start, true, 23938400ull * 1024},
	    {"the first line", "MemAvailable: 1 kB\n", true, 1024},
	    {"no blanks before the number", "MemAvailable:2 kB\n", true, 2048},
	    {"only at the start of a line", "XMemAvailable:   5 kB\n", false, 0},
	    {"a line without its end", "MemAvailable:   23938400 kB", false, 0},
	    {"a number without its unit", "MemAvailable:   23938400\n", false, 0},
	    {"no number", "MemAvailable:    kB\n", false, 0},
	    {"a sign is no number", "MemAvailable:   -5 kB\n", false, 0},
	    {"the largest figure of bytes", "MemAvailable: 18014398509481983 kB\n", true,
	     18014398509481983ull * 1024},
	    {"too many bytes for 64 bits", "MemAvailable: 18014398509481984 kB\n", false, 0},
	    {"too many kB for 64 bits", "MemAvailable: 99999999999999999999 kB\n", false, 0},
	    {"empty", "", false, 0},
	};

	for (const auto &c : cases) {
		// Starting from 0 lets the comparison below show that a rejected text leaves no partial
		// figure behind.
		uint64_t bytes = 0;

		EXPECT_EQ(meminfo_available(c.text, &bytes), c.found) << c.why;
		EXPECT_EQ(bytes, c.bytes) << c.why;
	}
}

TEST_F(sysinfo_probe, DefaultSeamIsTheKernelCall)
{
	// Only the call is real here, while the meminfo file and the clocks stay absent. The host's
	// figures are not known in advance, so just the number of lines and their labels are checked.
	restore_call();
	std::vector<std::string> lines;

	EXPECT_EQ(poll(lines), 0);
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[1].rfind("  load: ", 0), 0u);
	EXPECT_EQ(lines[2].rfind("  ram: ", 0), 0u);
	EXPECT_EQ(lines[3].rfind("  uptime: ", 0), 0u);
}

TEST_F(sysinfo_probe, DefaultSourcesAreProcMeminfoAndTheClocks)
{
	restore_call();
	restore_sources();
	std::vector<std::string> lines;
	std::string samples;

	EXPECT_EQ(poll(lines, &samples), 0);
	// The newline in front matches a whole sample name at the start of its line. It can be
	// required because the load samples come first in the text.
	EXPECT_NE(samples.find("\nhostwatch_memory_available_bytes "), std::string::npos)
	    << samples;
	EXPECT_NE(samples.find("\nhostwatch_boot_time_seconds "), std::string::npos) << samples;
}

} // namespace
