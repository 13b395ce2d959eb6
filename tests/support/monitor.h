/* Test helper: runs the built hostwatch on a configuration text. */
#pragma once

#include <span>
#include <string>

#include "process.h"
#include "tempdir.h"

/* Writes `cfg` as hostwatch.cfg in `dir` and runs `hostwatch -o -c` on it. */
run_result run_oneshot(const temp_dir &dir, const std::string &cfg, const run_options &opts = {});

/* A configuration with a command that warns, which must stop the start. */
struct warning_case {
	const char *why;
	const char *cfg;
	const char *warning;
};

/* Checks each case: exit 2, the warning and then the configuration message on standard error,
 * and no report. */
void expect_warnings_fail_the_start(std::span<const warning_case> cases);
