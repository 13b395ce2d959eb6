/* End-to-end test of the start's exit status when a ping name does not resolve, in a private
 * network namespace with only lo, where no name server can be reached. */
#include <gtest/gtest.h>
#include <string>
#include <sysexits.h>

#include "netns.h"
#include "process.h"
#include "tempdir.h"

namespace
{

TEST(UnresolvedName, StartAndCheckEndWithTheirOwnStatusWhereABadLineGives2)
{
	REQUIRE_NETNS();
	struct status_case {
		const char *why;
		const char *cfg;
		int status;
	} cases[] = {
	    {"a name that does not resolve can resolve later", "ping nosuchhost.invalid\n",
	     EX_NOHOST},
	    {"a bad line before it stays bad", "bogus\nping nosuchhost.invalid\n", 2},
	    {"an address needs no look-up, the bad line after it decides",
	     "ping 127.0.0.1\nbogus\n", 2},
	};
	temp_dir dir;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		const std::string cfg = dir.write("h.cfg", std::string("no sysinfo\n") + c.cfg);
		for (const char *mode : {"-o", "-t"}) {
			SCOPED_TRACE(mode);
			const run_result r =
			    run_program(in_netns("", {HOSTWATCH_BIN, mode, "-c", cfg}));
			EXPECT_TRUE(r.exited);
			EXPECT_EQ(r.status, c.status) << r.err;
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(
			    r.err.ends_with("Failed to parse the config file " + cfg + "\n"))
			    << r.err;
		}
	}
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nping nosuchhost.invalid\n");
	const run_result r = run_program(in_netns("", {HOSTWATCH_BIN, "-o", "-c", cfg}));
	EXPECT_TRUE(r.err.starts_with("[0] Couldn't add pinger for nosuchhost.invalid: ")) << r.err;
}

} // namespace
