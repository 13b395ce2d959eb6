/* Test helper: follows a running monitor's reports and checks their rhythm. */
#include "report_rhythm.h"

#include <gtest/gtest.h>

unsigned follow_reports(child_process &hw, unsigned max_reports,
                        const std::function<bool(const std::string &out)> &done)
{
	const auto start = std::chrono::steady_clock::now();

	for (unsigned k = 1; k <= max_reports; k++) {
		const auto due = start + k * REPORT_PERIOD_BOUND;
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    due - std::chrono::steady_clock::now());
		if (count_of(hw.wait_stdout("root\n", k, std::max(left, 0ms)), "root\n") < k) {
			ADD_FAILURE() << "report " << k << " not begun within " << k << " x "
			              << REPORT_PERIOD_BOUND.count() << " ms\nstdout:\n"
			              << hw.out() << "\nstderr:\n"
			              << hw.err();
			return k - 1;
		}
		if (done(hw.out()))
			return k;
	}
	return max_reports;
}

std::vector<std::string> complete_reports(const std::string &out)
{
	std::vector<std::string> reports;

	for (size_t start = out.find("root\n"); start != std::string::npos;) {
		const size_t next = out.find("\nroot\n", start);
		if (next == std::string::npos)
			break;
		reports.push_back(out.substr(start, next + 1 - start));
		start = next + 1;
	}
	return reports;
}
