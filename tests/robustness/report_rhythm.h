/* Test helper for the robustness tests: follows a running monitor's reports and holds it to its
 * rhythm of one report every one to two seconds, or to a tighter one. */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

/* Longest time one report may take on average, as a safety bound: a cycle that waits out one
 * peer time-out (1 s) plus the one-second period, with room for a loaded machine. */
constexpr std::chrono::milliseconds REPORT_PERIOD_BOUND = 2500ms;

/* Reads the monitor's output while the k-th report is due to begin within k `period` of the
 * call, until `done` holds for the output or `max_reports` have begun. Returns the number of
 * reports begun; on a late report the test fails and the count so far is returned. */
unsigned follow_reports(child_process &hw, unsigned max_reports,
                        const std::function<bool(const std::string &out)> &done,
                        std::chrono::milliseconds period = REPORT_PERIOD_BOUND);

/* The complete reports in `out`: each begins with "root" and ends where the next begins (the
 * last, perhaps unfinished one is left out). */
std::vector<std::string> complete_reports(const std::string &out);

/* How many reports in a row equal each of `phases` in turn, the first phase's run from the first
 * report: a report after them that is none of the phases in this order is counted in none, so
 * the counts add up to the number of reports only when every report fits. */
std::vector<unsigned> report_phases(const std::vector<std::string> &reports,
                                    const std::vector<std::string> &phases);
