/* Tests against peers that stop reading, until the monitor's requests have filled the peer's
 * receive window and the monitor's send buffer: a CTRL peer (the built monitor) and an OpenVPN
 * management interface (the probe in this process). Each runs in a private network namespace
 * whose TCP buffers are small, so that a few cycles fill them. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "ctrl_peer.h"
#include "hostwatch.h"
#include "hwatch_openvpn.h"
#include "loopback.h"
#include "netns.h"
#include "process.h"
#include "report_rhythm.h"
#include "tempdir.h"
#include "value_node.h"
#include "vorn/select.h"

using namespace std::chrono_literals;

namespace
{

/* Moves this process (its only thread, and so the peer's threads and the monitor it starts) into
 * a new network namespace with lo up and TCP buffers of 4096 bytes; an error text, or empty. */
std::string enter_small_buffer_netns()
{
	if (std::string why = enter_private_netns(); !why.empty())
		return why;
	for (const char *knob : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
		FILE *f = fopen(knob, "w");
		const bool written = f && fputs("4096 4096 4096\n", f) >= 0;
		if (f && fclose(f) != 0)
			return std::string(knob) + ": " + strerror(errno);
		if (!written)
			return std::string(knob) + ": cannot write";
	}
	return {};
}

TEST(peer_stops_reading, CtrlPeerCostsOneWriteTimeoutThenTheMonitorRecovers)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_small_buffer_netns(), "");

	/* Eight variables of 200-byte names: about 1.7 KB of requests per cycle, so the buffers
	 * (a few KB) fill within a few cycles. The first connection gets every reply it will ask
	 * for in advance, and never reads a request. */
	const unsigned vars = 8;
	ctrl_peer peer;
	std::string cfg =
	    "no sysinfo\nctrl-client gw 127.0.0.1 " + std::to_string(peer.port()) + "\n";
	std::string replies, complete = "root\n  gw\n";
	for (unsigned i = 0; i < vars; i++) {
		const std::string name = std::string(200, (char)('a' + i));
		peer.set(name, "v");
		cfg += " get-variable " + name + "\n";
		complete += "    " + name + ": v\n";
	}
	for (unsigned id = 0; id < 100 * vars; id++)
		replies += ctrl_frame("GET_REPLY " + std::to_string(id) + " " +
		                      std::string(200, (char)('a' + id % vars)) + " v");
	peer.push_plan({ctrl_send(replies), ctrl_stall()});
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});

	const std::string error =
	    "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: write(): -110\n";
	/* Then two complete reports from the second connection. */
	size_t complete_before = std::string::npos;
	follow_reports(hw, 30, [&](const std::string &out) {
		if (complete_before == std::string::npos &&
		    hw.err().find(error) != std::string::npos)
			complete_before = count_of(out, complete);
		return complete_before != std::string::npos &&
		       count_of(out, complete) >= complete_before + 2;
	});
	EXPECT_EQ(hw.err(), error) << "exactly one failed write, nothing else";
	EXPECT_EQ(peer.connections(), 2u);
	const std::vector<std::string> reports = complete_reports(hw.out());
	ASSERT_GE(reports.size(), 3u);
	EXPECT_NE(reports.front(), "root\n  gw\n") << "the first connection answered at first";
	EXPECT_EQ(reports.back(), complete);
}

TEST(peer_stops_reading, OpenvpnRequestsDoNotPileUpWhileTheDaemonHangs)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_small_buffer_netns(), "");

	/* A daemon that accepted and then hung: it never reads its management socket. */
	loopback_server server;
	ASSERT_TRUE(server.listen());
	hwatch_state_alloc();
	struct openvpn_client *client =
	    openvpn_client_add(g_oss, "OpenVPN", "127.0.0.1", server.port);
	ASSERT_NE(client, nullptr);
	const unique_fd daemon = server.accept_within(5s);
	ASSERT_GE(daemon.get(), 0);
	for (int i = 0; i < 5000 && !client->connected; i++)
		vorn_select_main(1);
	ASSERT_TRUE(client->connected);

	/* Poll cycles back to back, the main loop running in between: after a few hundred the
	 * socket takes no more, and the memory under the state record must stop growing. */
	size_t blocks_at[2] = {};
	for (int cycle = 1; cycle <= 4000; cycle++) {
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		hwatch_openvpn_poll(root);
		value_node_del(root);
		vorn_select_main(1);
		if (cycle == 2000 || cycle == 4000)
			blocks_at[cycle / 2000 - 1] = talloc_total_blocks(g_oss);
	}
	EXPECT_TRUE(client->connected);
	/* Either sample may catch the one request that waits for room in the socket. */
	EXPECT_LE(blocks_at[1], blocks_at[0] + 1)
	    << "requests pile up for a daemon that reads nothing";

	/* Once the daemon reads again, every cycle sends its request again. */
	std::string got;
	while (read_some(daemon.get(), got, 0ms))
		;
	got.clear();
	for (int cycle = 0; cycle < 100; cycle++) {
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		hwatch_openvpn_poll(root);
		value_node_del(root);
		vorn_select_main(1);
		vorn_select_main(1);
		while (read_some(daemon.get(), got, 0ms))
			;
	}
	EXPECT_GE(count_of(got, "state\n"), 90u);

	openvpn_client_destroy(g_oss, client);
	EXPECT_EQ(talloc_total_blocks(g_oss), 1u);
	talloc_free(g_oss);
	g_oss = nullptr;
}

} // namespace
