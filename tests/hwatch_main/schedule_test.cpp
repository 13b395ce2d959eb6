/* End-to-end tests of the report schedule: slots a fixed interval apart that do not drift, the
 * interval's bounds, and the one report of -o waiting for every probe. */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "monitor.h"
#include "process.h"
#include "report_slots.h"
#include "tempdir.h"

namespace
{

TEST(Schedule, ReportsKeepTheirSlotsAnIntervalApartWithoutDrift)
{
	temp_dir dir;
	/* Each cycle takes a fifth of a second: a schedule counted from the end of a cycle would
	 * drift by that much at every report. */
	const std::string cfg = dir.write("h.cfg", "interval 5\nshellcmd nap sleep 0.2\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-F", "json"});

	/* A minute of reports: 13 slots, the first at the start. */
	const std::string &out = hw.wait_stdout("\n", 13, 70s);
	const std::vector<long long> times = report_times(out);
	ASSERT_GE(times.size(), 13u) << out;
	for (size_t k = 1; k < 13; k++) {
		const long long off_slot = times[k] - (times[0] + (long long)k * 5000);
		EXPECT_LE(std::llabs(off_slot), 100)
		    << "report " << k << " is " << off_slot << " ms off its slot";
	}
}

const warning_case interval_cases[] = {
    {"an interval of 0", "interval 0\n", "invalid argument '0' for <1-3600>"},
    {"an interval above an hour", "interval 3601\n", "invalid argument '3601' for <1-3600>"},
};

TEST(Schedule, IntervalOutOfItsBoundsFailsTheStart)
{
	expect_warnings_fail_the_start(interval_cases);
}

TEST(Schedule, OneShotWaitsForEveryProbeWhateverTheInterval)
{
	temp_dir dir;
	/* The command outlasts the report's deadline in the loop (0.9 s of the interval). */
	const run_result r =
	    run_oneshot(dir, "no sysinfo\nshellcmd slow sleep 1.5; echo done\n", {});

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, "root\n  shellcmd\n    slow: done\n");
}

} // namespace
