/* End-to-end test of the OpenVPN probe with a host name: two spellings of one address are two
 * clients with two connections. The name is resolved in a namespace that has only lo. */
#include <string>

#include <gtest/gtest.h>

#include "mgmt_peer.h"
#include "netns.h"
#include "process.h"
#include "tempdir.h"

namespace
{

TEST(openvpn_netns, LocalhostAnd127001AreTwoClients)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_private_netns(), "");

	loopback_server server;
	ASSERT_TRUE(server.listen());
	const std::string port = std::to_string(server.port);
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c",
	                  write_config(dir, "openvpn localhost " + port + "\nopenvpn 127.0.0.1 " +
	                                        port + "\n")});

	const char connected[] = "connected to openvpn management socket";
	const std::string report = openvpn_report({client_report("localhost:" + port, connected),
	                                           client_report("127.0.0.1:" + port, connected)}) +
	                           "root\n";
	EXPECT_NE(hw.wait_stdout(report).find(report), std::string::npos) << hw.out();
	EXPECT_GE(server.accept_within(1s).get(), 0);
	EXPECT_GE(server.accept_within(1s).get(), 0);
	EXPECT_FALSE(server.connection_pending()) << "exactly two connections";
	EXPECT_EQ(hw.err(), "");
}

} // namespace
