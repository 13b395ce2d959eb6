/* End-to-end tests of the OpenVPN probe: hostwatch against scripted management interfaces on
 * 127.0.0.1. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgmt_peer.h"
#include "monitor.h"
#include "process.h"
#include "tempdir.h"

namespace
{

// Runs hostwatch as a child process against management interfaces on loopback ports and compares
// its reports and error text with the expected ones. A test picks a port through a
// loopback_server, writes a configuration that names it, and either lets a scripted peer answer
// there or leaves the port refusing. The long-running tests wait until a given report is complete
// and then look at the output; the others use a single run. The three status texts below are the
// ones a client shows while no state line has been heard on its connection.
const char connecting[] = "connecting to openvpn management socket";
const char connected[] = "connected to openvpn management socket";
const char disconnected[] = "disconnected from openvpn management socket";

// The same host:port text names the client in the report and in its warnings, so expected texts
// for both are built from it.
std::string authority(const loopback_server &server)
{
	return "127.0.0.1:" + std::to_string(server.port);
}

std::string openvpn_line(const loopback_server &server)
{
	return "openvpn 127.0.0.1 " + std::to_string(server.port) + "\n";
}

/* The distinct reports up to the first `last`, without a first report made before the connection
 * came up (whether the first cycle sees it is a matter of timing). */
std::vector<std::string> reports_until(child_process &hw, const std::string &first_report,
                                       const std::string &last)
{
	// The "root" line of the following report is part of the awaited text. It proves that `last`
	// ended where expected, with no further line under the client. The 30 seconds leave room for
	// the reconnect delay of about 5 seconds.
	EXPECT_NE(hw.wait_stdout(last + "root\n", 1, 30s).find(last + "root\n"), std::string::npos)
	    << "no report before the next one is " << last;
	std::vector<std::string> reports = distinct_reports(hw.out());
	if (!reports.empty() && reports.front() == first_report)
		reports.erase(reports.begin());
	return reports;
}

TEST(openvpn_e2e, StatusFollowsTheConnectionAndTheStateLines)
{
	loopback_server server;
	ASSERT_TRUE(server.listen());
	const std::string a = authority(server);
	scripted_peer peer(
	    server,
	    {{"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\nEND\r\n",
	      "17,RECONNECTING,ping-restart,,,,,\r\nEND\r\n", "17,ASSIGN_IP,,10.8.0.7,,\r\nEND\r\n",
	      "17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,65536\r\nEND\r\n",
	      padded_to("17,CONNECTED,SUCCESS,10.8.0.9,203.0.113.5,1195\r\n", 300),
	      ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n",
	      "END\r\n"},
	     {"17,CONNECTED,SUCCESS,10.8.0.10,198.51.100.8,1196\r\nEND\r\n"}});
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c", write_config(dir, openvpn_line(server))});

	const std::vector<std::string> expected = {
	    openvpn_report({client_report(a, connected)}),
	    openvpn_report(
	        {client_report(a, "CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:1194")}),
	    /* Fields the line lacks keep their values. */
	    openvpn_report(
	        {client_report(a, "RECONNECTING (ping-restart)", "10.8.0.6", "198.51.100.7:1194")}),
	    /* An empty description: the state name alone; each field keeps its place. */
	    openvpn_report({client_report(a, "ASSIGN_IP", "10.8.0.7", "198.51.100.7:1194")}),
	    openvpn_report({client_report(a, "CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:0")}),
	    /* The 300-byte receive; then the notification and the END piece change nothing. */
	    openvpn_report(
	        {client_report(a, "CONNECTED (SUCCESS)", "10.8.0.9", "203.0.113.5:1195")}),
	    openvpn_report({client_report(a, disconnected)}),
	    openvpn_report({client_report(a, connected)}),
	    openvpn_report(
	        {client_report(a, "CONNECTED (SUCCESS)", "10.8.0.10", "198.51.100.8:1196")}),
	};
	// Comparing the whole list checks the order as well, and that no other report came in between.
	EXPECT_EQ(
	    reports_until(hw, openvpn_report({client_report(a, connecting)}), expected.back()),
	    expected);

	const auto accepted = peer.accepted();
	const auto closed = peer.closed();
	// The sizes are asserted first because the next check indexes both lists. Only the first
	// connection may have been closed by now; the second is still up.
	ASSERT_EQ(accepted.size(), 2u);
	ASSERT_EQ(closed.size(), 1u);
	// Both times are taken on the peer's side, so half a second of slack is allowed below the 5
	// seconds.
	EXPECT_GE(accepted[1] - closed[0], 4500ms) << "the reconnection waits its 5 seconds";

	hw.drain(100ms);
	// The first warning belongs to the padded 300-byte piece. The second comes from the orderly
	// close, which reaches the parser as an empty receive: every piece sent has text, and
	// notifications and END lines are dropped silently.
	EXPECT_EQ(hw.err(), "OpenVPN [" + a +
	                        "]: received message too long (300 >= 127), truncating...\n"
	                        "OpenVPN [" +
	                        a + "]: received message is empty, ignoring...\n");
}

TEST(openvpn_e2e, ResetConnectionIsAFailedRead)
{
	loopback_server server;
	ASSERT_TRUE(server.listen());
	const std::string a = authority(server);
	scripted_peer peer(server, {{"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194\r\n"}, {}},
	                   true);
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c", write_config(dir, openvpn_line(server))});

	const std::vector<std::string> expected = {
	    openvpn_report({client_report(a, connected)}),
	    openvpn_report(
	        {client_report(a, "CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:1194")}),
	    openvpn_report({client_report(a, disconnected)}),
	};
	EXPECT_EQ(
	    reports_until(hw, openvpn_report({client_report(a, connecting)}), expected.back()),
	    expected);
	// 104 is ECONNRESET on Linux. The failed read gives this single message, without the "message
	// is empty" warning that an orderly close causes.
	EXPECT_EQ(hw.err(),
	          "OpenVPN [" + a + "]: read on openvpn management socket failed (-104)\n");
}

TEST(openvpn_e2e, UnreachableInterfaceShowsOnlyItsStatus)
{
	// listen() is not called, so the port number is reserved for the test while connections to it
	// are refused.
	loopback_server refusing;
	temp_dir dir;

	run_result r = run_oneshot_file(write_config(dir, openvpn_line(refusing)));
	EXPECT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.out, openvpn_report({client_report(authority(refusing), connecting)}));
	EXPECT_EQ(r.err, "");
}

TEST(openvpn_e2e, RepeatedHostAndPortMakeOneClientAndOneConnection)
{
	loopback_server server;
	ASSERT_TRUE(server.listen());
	scripted_peer peer(server, {{"17,CONNECTED,SUCCESS\r\n"}});
	temp_dir dir;
	child_process hw(
	    {HOSTWATCH_BIN, "-c", write_config(dir, openvpn_line(server) + openvpn_line(server))});

	/* The next report's first line follows the client: there is no second client node. */
	const std::string report =
	    openvpn_report({client_report(authority(server), "CONNECTED (SUCCESS)")}) + "root\n";
	EXPECT_NE(hw.wait_stdout(report).find(report), std::string::npos) << hw.out();
	// The script holds one connection, so a second one would not be accepted by the peer but would
	// wait in the server's queue. That is why the next line looks there too.
	EXPECT_EQ(peer.accepted().size(), 1u);
	EXPECT_FALSE(server.connection_pending()) << "no second connection was made";
	EXPECT_EQ(hw.err(), "") << "the repeated command succeeds silently";
}

TEST(openvpn_e2e, NoOpenvpnRemovesOnlyAConfiguredClient)
{
	loopback_server refusing;
	const std::string port = std::to_string(refusing.port);
	// Has to be a valid port other than the configured one: 40000 gives 40001, and 65535, which
	// has no successor, gives 1.
	const std::string other_port =
	    std::to_string(refusing.port == 65535 ? 1 : refusing.port + 1);
	temp_dir dir;

	run_result removed = run_program(
	    {HOSTWATCH_BIN, "-o", "-c",
	     write_config(dir, openvpn_line(refusing) + "no openvpn 127.0.0.1 " + port + "\n")});
	EXPECT_TRUE(removed.exited && removed.status == 0) << removed.err;
	EXPECT_EQ(removed.out, "root\n") << "no client is left, so no OpenVPN node";

	run_result unknown = run_oneshot_file(write_config(
	    dir, openvpn_line(refusing) + "no openvpn 127.0.0.1 " + other_port + "\n"));
	// Removing a client that is not configured makes the line a bad one, so the whole start ends
	// with status 2 instead of going on without it.
	EXPECT_TRUE(unknown.exited && unknown.status == 2);
	EXPECT_NE(unknown.err.find("OpenVPN client 127.0.0.1:" + other_port + " doesn't exist\n"),
	          std::string::npos)
	    << unknown.err;
}

} // namespace
