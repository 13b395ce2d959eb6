/* End-to-end tests of the start's exit status when a ping name does not resolve, in a private
 * network namespace with only lo: where no name server can be reached, and against a name server
 * of the test's own. */
#include <gtest/gtest.h>
#include <string>
#include <sysexits.h>

#include "netns.h"
#include "private_dns.h"
#include "process.h"
#include "tempdir.h"

namespace
{

// Runs the built program on small configuration files whose ping names cannot be looked up, and
// pins its exit status, standard output and error text. The first test works without a reachable
// name server; the second switches its own server between answering, staying silent and refusing.
// Both repeat each case with -o and -t, which must agree. Together they separate a lasting mistake
// (status 2) from a failed look-up that may pass later (EX_NOHOST).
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
			// The end of the error text is compared because the lines before it differ from case
			// to case; the parse failure has to be the last thing written.
			EXPECT_TRUE(
			    r.err.ends_with("Failed to parse the config file " + cfg + "\n"))
			    << r.err;
		}
	}
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nping nosuchhost.invalid\n");
	const run_result r = run_program(in_netns("", {HOSTWATCH_BIN, "-o", "-c", cfg}));
	// Only the start is compared, since the reason after the colon comes from the resolver and is
	// not fixed here.
	EXPECT_TRUE(r.err.starts_with("[0] Couldn't add pinger for nosuchhost.invalid: ")) << r.err;
}

class name_server_status : public private_dns_test
{
};

TEST_F(name_server_status, NameThatDoesNotExistIsABadLineWhileNoAnswerMayPassLater)
{
	struct status_case {
		const char *why;
		dns_peer::mode_type mode;
		int status;
	} cases[] = {
	    {"NXDOMAIN: the name does not exist, a typo stays a typo", dns_peer::ANSWER, 2},
	    {"no answer: the network may not be up yet", dns_peer::SILENT, EX_NOHOST},
	    {"refused: the server may not be ready yet", dns_peer::REFUSE, EX_NOHOST},
	};
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nping nosuch.example\n");

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		dns->set_mode(c.mode);
		for (const char *mode : {"-o", "-t"}) {
			SCOPED_TRACE(mode);
			// The counter runs on through the whole test, so it is read before each run; the later
			// EXPECT_GT then proves that this run asked, not an earlier one.
			const unsigned asked = dns->queries();
			const run_result r = run_program({HOSTWATCH_BIN, mode, "-c", cfg}, 8s);
			EXPECT_TRUE(r.exited);
			EXPECT_EQ(r.status, c.status) << r.err;
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(r.err.starts_with(
			    "[0] Couldn't add pinger for nosuch.example: getaddrinfo: "))
			    << r.err;
			EXPECT_TRUE(
			    r.err.ends_with("Failed to parse the config file " + cfg + "\n"))
			    << r.err;
			EXPECT_GT(dns->queries(), asked) << "the name server was asked";
		}
	}

	/* A name the server knows is pinged under the name as written. */
	dns->set_mode(dns_peer::ANSWER);
	dns->add("gw.example", "127.0.0.1");
	const run_result r = run_program(
	    {HOSTWATCH_BIN, "-o", "-c", dir.write("h.cfg", "no sysinfo\nping gw.example\n")});
	EXPECT_TRUE(r.exited && r.status == 0) << r.err;
	// The node keeps the name from the configuration, and the address the server gave shows only
	// in the IP line.
	EXPECT_EQ(r.out, "root\n  ping\n    gw.example\n      IP: 127.0.0.1\n      dropped: 0/0\n");
}

} // namespace
