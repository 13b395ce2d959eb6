/* Test helper: follows a running monitor's JSON reports (-F json) and holds them to their slots:
 * one report per interval, begun at its slot and written by its deadline. */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

/* One JSON report line as this side read it. */
struct slot_report {
	long long began_ms; /* its "time": when its cycle began, milliseconds since the epoch */
	long long seen_ms;  /* when this side had read it, on the same clock */
	std::string line;   /* without its line feed */
};

/* Reads the monitor's reports after those already in `reports` into it until it holds `count`,
 * each within two intervals of the one before; the test fails at one that does not come. */
void follow_slots(child_process &hw, std::vector<slot_report> &reports, unsigned count,
                  std::chrono::milliseconds interval);

/* Every slot had its report: report k began k intervals after the first (within 100 ms: its own
 * slot, none skipped) and had been read by its deadline, 90 % of the interval after its slot
 * (with 50 ms for the writing and reading). */
void expect_report_every_slot(const std::vector<slot_report> &reports,
                              std::chrono::milliseconds interval);
