/* Test helper: follows a running monitor's JSON reports and holds them to their slots. */
#include "report_slots.h"

#include <cstdlib>
#include <ctime>
#include <numeric>
#include <gtest/gtest.h>

/* Time of the report line that begins at `at` of `out`, or -1 when it has none. */
static long long line_time(const std::string &out, size_t at)
{
	static const std::string key = "{\"time\":\"";
	struct tm tm = {};
	int ms = 0;

	if (out.compare(at, key.size(), key) != 0)
		return -1;
	const char *rest = strptime(out.c_str() + at + key.size(), "%Y-%m-%dT%H:%M:%S", &tm);
	if (!rest || sscanf(rest, ".%3dZ", &ms) != 1)
		return -1;
	return (long long)timegm(&tm) * 1000 + ms;
}

static long long realtime_ms(void)
{
	struct timespec now;

	clock_gettime(CLOCK_REALTIME, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void follow_slots(child_process &hw, std::vector<slot_report> &reports, unsigned count,
                  std::chrono::milliseconds interval)
{
	/* Where the next line begins: after those read, each with its line feed. */
	size_t at = std::accumulate(
	    reports.begin(), reports.end(), size_t{0},
	    [](size_t sum, const slot_report &r) { return sum + r.line.size() + 1; });

	while (reports.size() < count) {
		const std::string &out = hw.wait_stdout("\n", reports.size() + 1, 2 * interval);
		const size_t end = out.find('\n', at);
		if (end == std::string::npos) {
			ADD_FAILURE()
			    << "report " << reports.size() + 1 << " has not come\nstdout:\n"
			    << out << "\nstderr:\n"
			    << hw.err();
			return;
		}
		reports.push_back({line_time(out, at), realtime_ms(), out.substr(at, end - at)});
		at = end + 1;
	}
}

void expect_report_every_slot(const std::vector<slot_report> &reports,
                              std::chrono::milliseconds interval)
{
	const long long step = interval.count();

	for (size_t k = 0; k < reports.size(); k++) {
		const slot_report &r = reports[k];
		const long long off_slot = r.began_ms - (reports[0].began_ms + (long long)k * step);
		EXPECT_LE(std::llabs(off_slot), 100)
		    << "report " << k << " began " << off_slot << " ms off its slot: " << r.line;
		EXPECT_LE(r.seen_ms - r.began_ms, step * 9 / 10 + 50)
		    << "report " << k << " was written after its deadline: " << r.line;
	}
}
