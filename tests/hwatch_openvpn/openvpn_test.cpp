/* Unit tests of the OpenVPN probe: the state-line parser on canned receives, the client records'
 * life cycle, and the report one poll makes from what the callbacks stored. */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "client.h"
#include "hostwatch.h"
#include "hwatch_openvpn.h"
#include "main_loop.h"
#include "mgmt_peer.h"
#include "probe_test.h"
#include "value_node.h"
#include "vorn/msgb.h"
#include "vorn/ratelimit.h"
#include "vorn/timer.h"

namespace
{

// Checks the probe inside the test process, below the level of the running program. Canned
// receives go straight into parse_state, and the tests then compare the fields stored in the
// client record, the error text, and the report and samples of a poll. Further tests cover how
// records are added, found and destroyed, and one drives a real loopback connection through the
// main loop. The tests share the global state g_oss, so each destroys the clients it made or
// leaves that to the fixture.
const char connecting[] = "connecting to openvpn management socket";
// The fields are time stamp, state name, description, tunnel address, remote address and remote
// port. The trailing commas add empty fields, which must not disturb the six before them.
const char line_connected[] = "17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\n";

/* Client records made by the probe in a configuration check, which starts no connection: the
 * parser needs none. */
class openvpn_parse_state : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_state_test::SetUp();
		// Set after the base set-up, which provides the state, and before any client is added,
		// because adding one would otherwise start a connection.
		g_oss->check_only = true;
	}
	struct openvpn_client *new_client()
	{
		struct openvpn_client *client =
		    openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", 7505);
		// EXPECT and not ASSERT, because the fatal form can only be used in functions that return
		// void.
		EXPECT_NE(client, nullptr);
		return client;
	}
};

/* Parses each piece as one receive; returns what was written to standard error. */
std::string parse_pieces(struct openvpn_client *client, const std::vector<std::string> &pieces)
{
	// The capture covers all pieces together, so the result holds the warnings of the whole
	// sequence in order. Each start needs its matching GetCapturedStderr before another capture
	// can begin.
	testing::internal::CaptureStderr();
	for (const std::string &piece : pieces) {
		// The buffer has to hold the largest piece, which is the 300-byte padded one. An empty
		// piece gives a message of length 0.
		struct msgb *msg = msgb_alloc(1024, "OpenVPN");
		memcpy(msgb_put(msg, static_cast<uint16_t>(piece.size())), piece.data(),
		       piece.size());
		parse_state(msg, client);
		// The message stays with the caller: parse_state reads it and must not keep pointers into
		// it, since the texts it stores are compared after this free.
		msgb_free(msg);
	}
	return testing::internal::GetCapturedStderr();
}

/* The report of one poll, and the sample lines of its figures in `samples`. */
std::string poll_report(std::string *samples = nullptr)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	std::string text;

	// Takes an empty tree and hangs the probe's nodes under it; with no client it adds nothing,
	// and the report is just "root".
	hwatch_openvpn_poll(root);
	text = report_text(root);
	// The samples are rendered from the same tree as the report, so both have to be made before
	// the tree is deleted.
	if (samples)
		*samples = report_samples(root);
	value_node_del(root);
	return text;
}

/* The info sample of a client that has not yet heard from its daemon. */
const std::string info_connecting = "hostwatch_openvpn_info{server=\"127.0.0.1:7505\",status=\"" +
                                    std::string(connecting) + "\",tunnel=\"\",remote=\"\"} 1\n";

// 300 is the length of the padded receive and 127 the number of its bytes that are parsed.
const std::string too_long_300 =
    "OpenVPN [127.0.0.1:7505]: received message too long (300 >= 127), truncating...\n";

// One row is a sequence of receives for a single new client, followed by everything that must be
// stored afterwards. Rows with two pieces test what a later line keeps from an earlier one.
struct state_case {
	const char *why;
	std::vector<std::string> pieces; /* one receive each */
	std::string status;
	const char *tunnel;      /* null: unset */
	const char *remote_host; /* null: unset */
	const char *state_name;  /* null: unset */
	// 0 stands for a port that was never set as well as for one that was sent as 0 or was not a
	// number.
	uint16_t remote_port;
	// Expected only in the second poll, after the test has marked the client as connected; in the
	// first poll the figure is 0 in every row.
	int tunnel_up;    /* while connected */
	std::string info; /* the info sample of a poll: its labels are the texts of the report */
	// Its newlines are counted too: their number is the expected value of the log message counter.
	std::string err;
};

/* The info sample of a client that heard `status`, `tunnel` and `remote`. */
std::string info_of(const std::string &status, const std::string &tunnel, const std::string &remote)
{
	return "hostwatch_openvpn_info{server=\"127.0.0.1:7505\",status=\"" + status +
	       "\",tunnel=\"" + tunnel + "\",remote=\"" + remote + "\"} 1\n";
}
// Has to stand above the table, which copies it while the globals are initialised; within one
// source file that happens in order of definition.
const std::string info_connected = info_of("CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:1194");

const state_case state_cases[] = {
    {"a full state line sets all four values",
     {line_connected},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1194,
     1,
     info_connected,
     ""},
    {"empty fields keep what an earlier line stored",
     {line_connected, "17,RECONNECTING,ping-restart,,,,,\r\n"},
     "RECONNECTING (ping-restart)",
     "10.8.0.6",
     "198.51.100.7",
     "RECONNECTING",
     1194,
     0,
     info_of("RECONNECTING (ping-restart)", "10.8.0.6", "198.51.100.7:1194"),
     ""},
    {"an empty state name keeps the status and the state name, and the fields after it count",
     {line_connected, "18,,ping-restart,10.8.0.7,198.51.100.8,1195\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.7",
     "198.51.100.8",
     "CONNECTED",
     1195,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.7", "198.51.100.8:1195"),
     ""},
    {"an empty description: the state name alone is the status; the tunnel address stays put",
     {"17,ASSIGN_IP,,10.8.0.6,,\r\n"},
     "ASSIGN_IP",
     "10.8.0.6",
     nullptr,
     "ASSIGN_IP",
     0,
     0,
     info_of("ASSIGN_IP", "10.8.0.6", ""),
     ""},
    {"an empty tunnel address (an IPv6-only tunnel) leaves it unset and the remote in place",
     {"17,CONNECTED,SUCCESS,,127.0.0.1,11941,,\r\n"},
     "CONNECTED (SUCCESS)",
     nullptr,
     "127.0.0.1",
     "CONNECTED",
     11941,
     1,
     info_of("CONNECTED (SUCCESS)", "", "127.0.0.1:11941"),
     ""},
    {"an empty tunnel address keeps the one an earlier line stored",
     {line_connected, "18,CONNECTED,SUCCESS,,127.0.0.1,11941,,\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "127.0.0.1",
     "CONNECTED",
     11941,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.6", "127.0.0.1:11941"),
     ""},
    {"an empty remote address keeps the earlier one, the port after it counts",
     {line_connected, "18,CONNECTED,SUCCESS,10.8.0.6,,1195\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1195,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:1195"),
     ""},
    {"an empty remote port keeps the earlier one",
     {line_connected, "18,CONNECTED,SUCCESS,10.8.0.6,198.51.100.8,\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.8",
     "CONNECTED",
     1194,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.8:1194"),
     ""},
    {"every field empty changes nothing",
     {line_connected, "18,,,,,,,,\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1194,
     1,
     info_connected,
     ""},
    {"fields after the sixth are not read",
     {"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,10.0.0.2,55000,fd00::6\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1194,
     1,
     info_connected,
     ""},
    {"a state name alone is the whole status",
     {"17,WAIT\r\n"},
     "WAIT",
     nullptr,
     nullptr,
     "WAIT",
     0,
     0,
     info_of("WAIT", "", ""),
     ""},
    {"a state name is CONNECTED exactly",
     {"17,CONNECTED_X,SUCCESS\r\n"},
     "CONNECTED_X (SUCCESS)",
     nullptr,
     nullptr,
     "CONNECTED_X",
     0,
     0,
     info_of("CONNECTED_X (SUCCESS)", "", ""),
     ""},
    {"the port keeps its low 16 bits",
     {"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,65536\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     0,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:0"),
     ""},
    {"a port that is no number is 0, not the earlier one",
     {line_connected, "17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,abc\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     0,
     1,
     info_of("CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:0"),
     ""},
    {"a long receive is cut to 127 bytes and its state line still counts",
     {padded_to(line_connected, 300)},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1194,
     1,
     info_connected,
     too_long_300},
    {"the 127-byte cut can fall inside a field",
     {padded_to("17,CONNECTED," + std::string(99, 'D') + ",10.8.0.6,198.51.100.7,1194\r\n", 300)},
     "CONNECTED (" + std::string(99, 'D') + ")",
     "10.8.0.6",
     "198.5",
     "CONNECTED",
     0,
     1,
     info_of("CONNECTED (" + std::string(99, 'D') + ")", "10.8.0.6", "198.5:0"),
     too_long_300},
    {"the END line after the state line is ignored",
     {"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194\r\nEND\r\n"},
     "CONNECTED (SUCCESS)",
     "10.8.0.6",
     "198.51.100.7",
     "CONNECTED",
     1194,
     1,
     info_connected,
     ""},
    {"only the first line of a receive is parsed",
     {"17,WAIT\r\n18,CONNECTED,SUCCESS\r\n"},
     "WAIT",
     nullptr,
     nullptr,
     "WAIT",
     0,
     0,
     info_of("WAIT", "", ""),
     ""},
    {"a receive that starts with END is dropped silently",
     {"END\r\n"},
     connecting,
     nullptr,
     nullptr,
     nullptr,
     0,
     0,
     info_connecting,
     ""},
    {"a notification is dropped silently",
     {">INFO:OpenVPN Management Interface Version 5\r\n"},
     connecting,
     nullptr,
     nullptr,
     nullptr,
     0,
     0,
     info_connecting,
     ""},
    {"an empty time stamp (a leading comma) is no state line",
     {",17,CONNECTED\r\n"},
     connecting,
     nullptr,
     nullptr,
     nullptr,
     0,
     0,
     info_connecting,
     ""},
    {"a line split over two receives is not joined",
     {"17,CONNECTED,SUC", "CESS,10.8.0.6\r\n"},
     "CONNECTED (SUC)",
     nullptr,
     nullptr,
     "CONNECTED",
     0,
     1,
     info_of("CONNECTED (SUC)", "", ""),
     ""},
    {"a byte from 0x80 up ends the line",
     {"17,CONN\xc3\xa9"
      "CTED,x\r\n"},
     "CONN",
     nullptr,
     nullptr,
     "CONN",
     0,
     0,
     info_of("CONN", "", ""),
     ""},
    {"a tab ends the line",
     {"17,A\tB,x\r\n"},
     "A",
     nullptr,
     nullptr,
     "A",
     0,
     0,
     info_of("A", "", ""),
     ""},
    {"an empty receive changes nothing",
     {""},
     connecting,
     nullptr,
     nullptr,
     nullptr,
     0,
     0,
     info_connecting,
     "OpenVPN [127.0.0.1:7505]: received message is empty, ignoring...\n"},
};

TEST_F(openvpn_parse_state, TableOfReceives)
{
	for (const state_case &c : state_cases) {
		SCOPED_TRACE(c.why);
		// A new record for each row, so that a field a line leaves out shows as unset and not as
		// the value of an earlier row.
		struct openvpn_client *client = new_client();

		EXPECT_EQ(parse_pieces(client, c.pieces), c.err);
		EXPECT_STREQ(client->status_cfg->name, c.status.c_str());
		// EXPECT_STREQ accepts null pointers: two nulls are equal, while null and "" are not. A
		// field that was never set is thereby told apart from one set to an empty text.
		EXPECT_STREQ(client->tun_addr, c.tunnel);
		EXPECT_STREQ(client->status_cfg->remote_host, c.remote_host);
		EXPECT_EQ(client->status_cfg->remote_port, c.remote_port);
		EXPECT_STREQ(client->state_name, c.state_name);
		for (const char *text : {client->tun_addr, client->state_name}) {
			if (text) {
				// Both texts have to belong to the status record, so that they are freed along
				// with it.
				EXPECT_EQ(talloc_parent(text), client->status_cfg);
			}
		}
		/* Every warning counts, from the first poll on. */
		const std::string warnings =
		    "hostwatch_log_messages_total{peer=\"127.0.0.1:7505\"} " +
		    std::to_string(std::count(c.err.begin(), c.err.end(), '\n')) + "\n";
		std::string samples;
		poll_report(&samples);
		// The texts of the info sample are given even though the client is not connected; only the
		// two figures before it depend on the connection.
		EXPECT_EQ(samples, "hostwatch_openvpn_connected{server=\"127.0.0.1:7505\"} 0\n"
		                   "hostwatch_openvpn_tunnel_up{server=\"127.0.0.1:7505\"} 0\n" +
		                       c.info + warnings)
		    << "not connected: the tunnel is not up";
		/* As the connect callback leaves it; a client that never opened sends nothing. */
		client->connected = true;
		poll_report(&samples);
		// Nothing was parsed between the two polls, so the info sample and the warning count must
		// be the same as before. For a row with one warning the count is still 1: a poll neither
		// resets nor raises it.
		EXPECT_EQ(samples, "hostwatch_openvpn_connected{server=\"127.0.0.1:7505\"} 1\n"
		                   "hostwatch_openvpn_tunnel_up{server=\"127.0.0.1:7505\"} " +
		                       std::to_string(c.tunnel_up) + "\n" + c.info + warnings);
		// The next row adds the same host and port again, which would be refused while this record
		// exists.
		openvpn_client_destroy(g_oss, client);
	}
}

TEST_F(openvpn_parse_state, ReplacedTextsAreFreed)
{
	struct openvpn_client *client = new_client();

	// The first line fills every text field, so the count taken next already includes one block
	// for each.
	parse_pieces(client, {line_connected});
	const size_t blocks = talloc_total_blocks(client);
	// The two further lines replace each text twice. If an old text were not freed, the count
	// would grow with every line.
	parse_pieces(client, {line_connected, line_connected});
	EXPECT_EQ(talloc_total_blocks(client), blocks);
}

class openvpn_clients : public probe_state_test
{
      protected:
	void SetUp() override
	{
		// The test that runs the "openvpn" command through the terminal needs the probe's commands
		// to be there, so this comes first.
		probe_shell_once(hwatch_openvpn_init);
		probe_state_test::SetUp();
	}
	/* Refuses every connection, so that the clients stay in their first state. */
	loopback_server refusing;
};

TEST_F(openvpn_clients, OneRecordPerHostTextAndPort)
{
	const uint16_t port = refusing.port;

	struct openvpn_client *client = openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", port);
	ASSERT_NE(client, nullptr);
	EXPECT_EQ(openvpn_client_find(g_oss, "127.0.0.1", port), client);
	EXPECT_STREQ(talloc_get_name(client), "struct openvpn_client");
	// The ownership tree: client under the state, both configurations and the warning limit under
	// the client, the TCP client under the management configuration. Freeing the client therefore
	// takes all of it along, which the block count at the end relies on.
	EXPECT_EQ(talloc_parent(client), g_oss);
	EXPECT_EQ(talloc_parent(client->mgmt_cfg), client);
	EXPECT_EQ(talloc_parent(client->status_cfg), client);
	EXPECT_EQ(talloc_parent(client->tcp_cli), client->mgmt_cfg);
	EXPECT_EQ(talloc_parent(client->warn_limit), client);
	EXPECT_EQ(client->warn_limit->source, "127.0.0.1:" + std::to_string(port));
	EXPECT_STREQ(client->mgmt_cfg->name, "OpenVPN");
	EXPECT_STREQ(client->mgmt_cfg->remote_host, "127.0.0.1");
	EXPECT_EQ(client->mgmt_cfg->remote_port, port);
	// A new client has its first status text at once and no other value, so a poll can report it
	// before anything has been heard.
	EXPECT_STREQ(client->status_cfg->name, connecting);
	EXPECT_EQ(client->status_cfg->remote_host, nullptr);
	EXPECT_EQ(client->tun_addr, nullptr);
	EXPECT_FALSE(client->connected);

	/* The same text and port again: refused, and the command changes nothing. */
	EXPECT_EQ(openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", port), nullptr);
	shell_terminal terminal;
	EXPECT_EQ(terminal.run("openvpn 127.0.0.1 " + std::to_string(port)), CMD_STATUS_OK);
	EXPECT_EQ(terminal.printed(), "");
	// Neither the refused call nor the repeated command may have added a second record.
	EXPECT_EQ(llist_count(&g_oss->openvpn_clients), 1u);
	EXPECT_EQ(openvpn_client_find(g_oss, "127.0.0.1", port), client);
	/* Another spelling of the same address is another client. */
	ASSERT_NE(openvpn_client_add(g_oss, "OpenVPN", "127.1", port), nullptr);
	EXPECT_EQ(llist_count(&g_oss->openvpn_clients), 2u);
	// The next pointer of the list head leads to the first entry, so a new client goes to the end
	// of the list and the older one keeps its place.
	EXPECT_EQ(llist_entry(g_oss->openvpn_clients.next, struct openvpn_client, list), client)
	    << "configuration order";
	EXPECT_EQ(openvpn_client_find(g_oss, "127.0.0.1", port + 1), nullptr);

	// The clients are removed in the order they were added, the second one through a look-up,
	// which must still work once the first is gone.
	openvpn_client_destroy(g_oss, client);
	openvpn_client_destroy(g_oss, openvpn_client_find(g_oss, "127.1", port));
	// A null client is accepted and changes nothing.
	openvpn_client_destroy(g_oss, nullptr);
	EXPECT_TRUE(llist_empty(&g_oss->openvpn_clients));
	// talloc counts the context itself, so 1 means that the state record has no children left.
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u) << "only the state record is left";
	// -1 means that no timer is pending. A reconnect timer that outlived its client would fire
	// later on freed memory.
	EXPECT_EQ(vorn_timers_next_ms(), -1) << "no reconnect timer is left behind";
}

TEST_F(openvpn_clients, PollReportsWhatTheCallbacksStored)
{
	EXPECT_EQ(poll_report(), "root\n") << "no client, no OpenVPN node";

	ASSERT_NE(openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", refusing.port), nullptr);
	struct openvpn_client *client =
	    openvpn_client_add(g_oss, "OpenVPN", "127.1", refusing.port);
	ASSERT_NE(client, nullptr);
	const std::string port = std::to_string(refusing.port);
	// A client that has heard nothing shows its status alone; the tunnel and remote lines appear
	// only once there is a value for them.
	const std::string first = "    127.0.0.1:" + port + "\n      status: " + connecting + "\n";
	const std::string second = "    127.1:" + port + "\n";
	EXPECT_EQ(poll_report(),
	          "root\n  OpenVPN\n" + first + second + "      status: " + connecting + "\n");

	// Only the second client gets a line, so the text expected for the first stays the same: each
	// record has its own values. The client is not connected here, which does not keep the report
	// from showing the texts.
	parse_pieces(client, {line_connected});
	EXPECT_EQ(poll_report(), "root\n  OpenVPN\n" + first + second +
	                             "      status: CONNECTED (SUCCESS)\n"
	                             "      tunnel: 10.8.0.6\n"
	                             "      remote: 198.51.100.7:1194\n");
}

TEST_F(openvpn_clients, TunnelUpWhileConnectedAndTheLastStateIsConnected)
{
	loopback_server vpn;
	ASSERT_TRUE(vpn.listen());
	/* One connection that answers two requests and closes at the third; a second one that the
	 * five seconds before a reconnect never reach. */
	scripted_peer peer(vpn, {{line_connected, "18,RECONNECTING,ping-restart,,,,,\r\n"}, {}});
	struct openvpn_client *client = openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", vpn.port);
	ASSERT_NE(client, nullptr);
	const std::string server = "{server=\"127.0.0.1:" + std::to_string(vpn.port) + "\"} ";
	// Cuts the samples off before the info sample, leaving the two figures this test is about.
	// Each call is also a real poll, and its request draws the next step of the peer's script:
	// first the CONNECTED line, then RECONNECTING, then the close. Adding or removing a call would
	// shift the script against the checks below.
	auto figures = [&] {
		std::string samples;
		poll_report(&samples);
		return samples.substr(0, samples.find("hostwatch_openvpn_info"));
	};
	auto expect = [&](int connected, int tunnel_up) {
		return "hostwatch_openvpn_connected" + server + std::to_string(connected) +
		       "\nhostwatch_openvpn_tunnel_up" + server + std::to_string(tunnel_up) + "\n";
	};

	// The loop is left as soon as the condition holds, so the check that follows sees the state
	// between two steps. The fatal form is needed because later conditions read fields that an
	// earlier step must have set.
	ASSERT_TRUE(run_main_loop_until([&] { return client->connected; }, 5s));
	EXPECT_EQ(figures(), expect(1, 0)) << "connected, no state heard yet";
	ASSERT_TRUE(run_main_loop_until([&] { return client->state_name != nullptr; }, 5s));
	// Now both conditions are met: the connection is up and the last state name is exactly
	// CONNECTED.
	EXPECT_EQ(figures(), expect(1, 1));
	ASSERT_TRUE(run_main_loop_until(
	    [&] { return strcmp(client->state_name, "RECONNECTING") == 0; }, 5s));
	// The connection itself is still up; it is the new state name alone that takes the tunnel
	// figure back to 0.
	EXPECT_EQ(figures(), expect(1, 0));
	ASSERT_TRUE(run_main_loop_until([&] { return !client->connected; }, 5s));
	EXPECT_EQ(client->state_name, nullptr) << "a lost connection's state is stale";
	EXPECT_EQ(figures(), expect(0, 0));
	// The client is waiting for its reconnect at this point. Destroying it ends that wait before
	// the peer and the server go out of scope.
	openvpn_client_destroy(g_oss, client);
}

} // namespace
