/* Test helper: runs the built hostwatch on a configuration text. */
#pragma once

#include <span>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"

/* The command line `monitor -o -c cfg_path` with `extra` after it: a one-shot run of the built
 * hostwatch (or of a copy of it). */
std::vector<std::string> oneshot_argv(const std::string &cfg_path,
                                      const std::vector<std::string> &extra = {},
                                      const std::string &monitor = HOSTWATCH_BIN);
/* Runs hostwatch one-shot on the configuration file `cfg_path`, with `extra` arguments. */
run_result run_oneshot_file(const std::string &cfg_path, const std::vector<std::string> &extra = {},
                            std::chrono::milliseconds timeout = 10s, const run_options &opts = {});
/* Writes `cfg` as hostwatch.cfg in `dir` and runs hostwatch one-shot on it. */
run_result run_oneshot(const temp_dir &dir, const std::string &cfg, const run_options &opts = {});

/* A configuration line: the shell command "n" reports the number of its cycle, 1 first, counted
 * in the files `counter` and `counter`.new. */
std::string cycle_number_command(const std::string &counter);
/* The numbers that the command "n" gave in the text reports of `log`, in order. */
std::vector<int> cycle_numbers(const std::string &log);

/* Milliseconds since the epoch of the "time" of each complete JSON report line in `out` (the
 * real-time clock at the start of its cycle), in order. */
std::vector<long long> report_times(const std::string &out);

/* A configuration with a command that warns, which must stop the start. */
struct warning_case {
	const char *why;
	const char *cfg;
	const char *warning;
};

/* Checks each case: exit 2, the warning and then the configuration message on standard error,
 * and no report. */
void expect_warnings_fail_the_start(std::span<const warning_case> cases);
