/* Unit tests of the system information probe, fed chosen kernel figures through its seam. */
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_sysinfo.h"
#include "probe_test.h"
#include "value_node.h"

namespace
{

struct sysinfo fake_info;
int fake_result;

int fake_sysinfo(struct sysinfo *info)
{
	if (fake_result < 0)
		return fake_result;
	*info = fake_info;
	return 0;
}

class sysinfo_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_state_test::SetUp();
		saved_call_ = hwatch_sysinfo_call;
		hwatch_sysinfo_call = fake_sysinfo;
		fake_info = {};
		fake_info.mem_unit = 1;
		fake_result = 0;
	}
	/* Puts the kernel call back into the seam. */
	void restore_call() { hwatch_sysinfo_call = saved_call_; }
	void TearDown() override
	{
		restore_call();
		probe_state_test::TearDown();
	}

	/* Polls once; returns the poll's result and the report's lines below the root, indented
	 * from the root's children, and the sample lines of its figures in `samples`. */
	int poll(std::vector<std::string> &lines, std::string *samples = nullptr)
	{
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		const int rc = hwatch_sysinfo_poll(root);
		std::istringstream report(report_text(root));
		std::string line;

		std::getline(report, line);
		while (std::getline(report, line))
			lines.push_back(line.substr(2));
		if (samples)
			*samples = report_samples(root);
		value_node_del(root);
		return rc;
	}

      private:
	int (*saved_call_)(struct sysinfo *) = nullptr;
};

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
     "hostwatch_uptime_seconds 0\n"},
};

TEST_F(sysinfo_probe, FormatsLoadRamAndUptimeInThatOrderWithTheirExactFigures)
{
	for (const auto &c : figures_cases) {
		SCOPED_TRACE(c.why);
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
	fake_result = -14;
	std::vector<std::string> lines;
	std::string samples;

	EXPECT_EQ(poll(lines, &samples), -14);
	EXPECT_EQ(lines, std::vector<std::string>{"sysinfo"});
	EXPECT_EQ(samples, "");

	/* The next cycle tries again. */
	fake_result = 0;
	lines.clear();
	EXPECT_EQ(poll(lines), 0);
	EXPECT_EQ(lines.size(), 4u);
}

TEST_F(sysinfo_probe, DefaultSeamIsTheKernelCall)
{
	restore_call();
	std::vector<std::string> lines;

	EXPECT_EQ(poll(lines), 0);
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[1].rfind("  load: ", 0), 0u);
	EXPECT_EQ(lines[2].rfind("  ram: ", 0), 0u);
	EXPECT_EQ(lines[3].rfind("  uptime: ", 0), 0u);
}

} // namespace
