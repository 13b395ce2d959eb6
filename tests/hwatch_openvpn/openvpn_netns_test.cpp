/* End-to-end tests of the OpenVPN probe with host names, resolved in a namespace that has only lo,
 * a private /etc and a name server of the test's own: two spellings of one address are two
 * clients with two connections; a name server that does not answer delays no report; a dotted
 * address asks no name server. */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_dns.h"
#include "mgmt_peer.h"
#include "process.h"
#include "tempdir.h"

namespace
{

const char connecting[] = "connecting to openvpn management socket";
const char connected[] = "connected to openvpn management socket";

class openvpn_netns : public private_dns_test
{
      protected:
	void prepare() override
	{
		server = std::make_unique<loopback_server>();
		ASSERT_TRUE(server->listen());
		port = std::to_string(server->port);
	}

	std::unique_ptr<loopback_server> server;
	std::string port;
	temp_dir dir;
};

TEST_F(openvpn_netns, LocalhostAnd127001AreTwoClients)
{
	child_process hw({HOSTWATCH_BIN, "-c",
	                  write_config(dir, "openvpn localhost " + port + "\nopenvpn 127.0.0.1 " +
	                                        port + "\n")});

	const std::string report = openvpn_report({client_report("localhost:" + port, connected),
	                                           client_report("127.0.0.1:" + port, connected)}) +
	                           "root\n";
	EXPECT_NE(hw.wait_stdout(report).find(report), std::string::npos) << hw.out();
	EXPECT_GE(server->accept_within(1s).get(), 0);
	EXPECT_GE(server->accept_within(1s).get(), 0);
	EXPECT_FALSE(server->connection_pending()) << "exactly two connections";
	EXPECT_EQ(hw.err(), "");
	EXPECT_EQ(dns->queries(), 0u) << "localhost is in the hosts file";
}

/* Waits for the next report to begin, at most `gap` after the one before; false when late. */
bool next_report_within(child_process &hw, unsigned k, std::chrono::milliseconds gap)
{
	return count_of(hw.wait_stdout("root\n", k, gap), "root\n") >= k;
}

TEST_F(openvpn_netns, SilentNameServerDelaysNoReportAndTheStatusFollowsItsAnswer)
{
	const std::string name = "vpnhost.example:" + port;
	child_process hw(
	    {HOSTWATCH_BIN, "-c", write_config(dir, "openvpn vpnhost.example " + port + "\n")});
	const std::string waiting = openvpn_report({client_report(name, connecting)});
	const std::string up = openvpn_report({client_report(name, connected)});
	const std::string warning =
	    "OpenVPN [" + name +
	    "]: failed to resolve management host: Timeout while contacting DNS servers\n";

	/* The first look-up fails after some seconds; meanwhile and after, reports keep coming. */
	unsigned k = 1;
	for (; k <= 5 || hw.err().empty(); k++) {
		ASSERT_TRUE(next_report_within(hw, k, 2s)) << "report " << k << " late:\n"
		                                           << hw.out();
		ASSERT_LT(k, 10u) << "no warning:\n" << hw.out();
	}
	EXPECT_EQ(distinct_reports(hw.out()), std::vector<std::string>{waiting}) << hw.out();
	EXPECT_EQ(hw.err(), warning);

	/* The next attempt gets an answer and connects. */
	dns->add("vpnhost.example", "127.0.0.1");
	dns->set_mode(dns_peer::ANSWER);
	for (; count_of(hw.out(), up) == 0; k++) {
		ASSERT_TRUE(next_report_within(hw, k, 2s)) << "report " << k << " late:\n"
		                                           << hw.out();
		ASSERT_LT(k, 20u) << "never connected:\n" << hw.out();
	}
	EXPECT_GE(server->accept_within(1s).get(), 0);
	EXPECT_EQ(hw.err(), warning) << "one warning for the whole run of failures";
}

TEST_F(openvpn_netns, DottedAddressAsksNoNameServer)
{
	const run_result r = run_program(
	    {HOSTWATCH_BIN, "-o", "-c", write_config(dir, "openvpn 127.0.0.1 " + port + "\n")});

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(dns->queries(), 0u);
}

} // namespace
