/* Test helper: runs the built hostwatch on a configuration text. */
#include "monitor.h"

#include <gtest/gtest.h>

run_result run_oneshot(const temp_dir &dir, const std::string &cfg, const run_options &opts)
{
	return run_program({HOSTWATCH_BIN, "-o", "-c", dir.write("hostwatch.cfg", cfg)}, 10s, opts);
}

void expect_warnings_fail_the_start(std::span<const warning_case> cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const run_result r = run_oneshot(dir, c.cfg);

		EXPECT_TRUE(r.exited && r.status == 2) << r.status;
		const size_t warning = r.err.find(c.warning);
		EXPECT_NE(warning, std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Failed to parse the config file " +
		                         dir.file("hostwatch.cfg") + "\n",
		                     warning),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(r.out, "");
	}
}
