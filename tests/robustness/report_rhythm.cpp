/* Test helper: follows a running monitor's reports and checks their rhythm. */
#include "report_rhythm.h"

#include <gtest/gtest.h>

unsigned follow_reports(child_process &hw, unsigned max_reports,
                        const std::function<bool(const std::string &out)> &done,
                        std::chrono::milliseconds period)
{
	const auto start = std::chrono::steady_clock::now();

	for (unsigned k = 1; k <= max_reports; k++) {
		// Each due time counts from the call, not from the report before, so a slow report may use
		// time that earlier ones saved: with 2500 ms the fourth may begin up to 10 s after the
		// call.
		const auto due = start + k * period;
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    due - std::chrono::steady_clock::now());
		if (count_of(hw.wait_stdout("root\n", k, std::max(left, 0ms)), "root\n") < k) {
			ADD_FAILURE() << "report " << k << " not begun within " << k << " x "
			              << period.count() << " ms\nstdout:\n"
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
		// The newline in front keeps an indented "root" from ending a report. In "root\n
		// a\nroot\n" the match is at 7, so 8 bytes are taken and the next search starts at 8.
		const size_t next = out.find("\nroot\n", start);
		if (next == std::string::npos)
			break;
		reports.push_back(out.substr(start, next + 1 - start));
		start = next + 1;
	}
	return reports;
}

std::vector<unsigned> report_phases(const std::vector<std::string> &reports,
                                    const std::vector<std::string> &phases)
{
	std::vector<unsigned> runs(phases.size(), 0);
	size_t k = 0;

	for (size_t phase = 0; phase < phases.size(); phase++) {
		// k is shared by the phases, so a report that fits none stops it: A A B A against {A, B}
		// gives {2, 1}.
		for (; k < reports.size() && reports[k] == phases[phase]; k++)
			runs[phase]++;
	}
	return runs;
}
