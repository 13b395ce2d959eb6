/* Tests of the reconnecting stream client against peers on 127.0.0.1, driven by the main loop. */
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "loopback.h"
#include "main_loop.h"
#include "stream_events.h"
#include "vorn/msgb.h"
#include "vorn/stream.h"
#include "vorn/timer.h"

using namespace std::chrono_literals;

namespace
{

// Makes one receive per call into a fresh buffer of ev->recv_size bytes and logs every result, so
// recv_results also holds the 0 of an ended stream and any error code. Only a positive result adds
// to the received text.
int on_read(struct vorn_stream_cli *cli)
{
	struct events *ev = events_of(cli);

	if (!ev->read_calls_recv)
		return 0;
	struct msgb *msg = msgb_alloc(ev->recv_size, "test");
	int rc = vorn_stream_cli_recv(cli, msg);
	ev->recv_results.push_back(rc);
	if (rc > 0)
		ev->received.append(reinterpret_cast<const char *>(msgb_data(msg)),
		                    msgb_length(msg));
	msgb_free(msg);
	return 0;
}

// The caller passes the buffer on to vorn_stream_cli_send. The size is cast to uint16_t, so a text
// must stay within 65535 bytes; the largest here is 60000.
struct msgb *text_msg(const std::string &text)
{
	struct msgb *msg = msgb_alloc(static_cast<uint16_t>(text.size()), "test");

	memcpy(msgb_put(msg, static_cast<uint16_t>(text.size())), text.data(), text.size());
	return msg;
}

// Clients from make_client hang off ctx and report into the one ev, so with two clients in a test
// the counters are sums. The server has its port before listen() is called, which lets a test aim
// a client at a port that still refuses.
class stream_client : public testing::Test
{
      protected:
	void SetUp() override
	{
		/* Top-level blocks (message buffers) are counted only while null tracking is on. */
		talloc_enable_null_tracking();
		ctx = talloc_new(nullptr);
	}
	void TearDown() override
	{
		talloc_free(ctx);
		talloc_disable_null_tracking();
	}

	// Returns a configured but unopened client. The time-out is in seconds: with 1, the reconnect
	// test expects the next attempt no sooner than 900 ms after the loss.
	struct vorn_stream_cli *make_client(uint16_t port, int reconnect_timeout)
	{
		struct vorn_stream_cli *cli = vorn_stream_cli_create(ctx);

		vorn_stream_cli_set_addr(cli, "127.0.0.1");
		vorn_stream_cli_set_port(cli, port);
		vorn_stream_cli_set_reconnect_timeout(cli, reconnect_timeout);
		vorn_stream_cli_set_connect_cb(cli, on_connect);
		vorn_stream_cli_set_disconnect_cb(cli, on_disconnect);
		vorn_stream_cli_set_read_cb(cli, on_read);
		vorn_stream_cli_set_data(cli, &ev);
		return cli;
	}

	// With a predicate that is always false this simply runs the loop for the whole time-out,
	// which tests use to let something happen or to show that nothing does.
	bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s)
	{
		return run_main_loop_until(done, timeout, &in_main_loop);
	}

	void *ctx = nullptr;
	struct events ev;
	loopback_server server;
};

TEST_F(stream_client, ConnectsAndReceivesFromTheMainLoopOnly)
{
	ASSERT_TRUE(server.listen());
	struct vorn_stream_cli *cli = make_client(server.port, 1);

	ASSERT_EQ(vorn_stream_cli_open(cli), 0);
	EXPECT_EQ(ev.connects, 0) << "open starts the connection without calling back";
	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	EXPECT_EQ(vorn_stream_cli_open(cli), -EALREADY);
	unique_fd peer = server.accept_within(5s);
	ASSERT_GE(peer.get(), 0);

	ASSERT_TRUE(write_all(peer.get(), "hello world"));
	// With a 4-byte buffer the 11 bytes need at least three receives, such as 4, 4 and 3, so the
	// read callback must run again for data left in the socket.
	ASSERT_TRUE(run_until([&] { return ev.received.size() == 11; }));
	EXPECT_EQ(ev.received, "hello world");
	for (int rc : ev.recv_results)
		EXPECT_LE(rc, 4) << "a receive fills at most the buffer's tailroom";

	/* Destroying closes the connection and runs no callback. */
	vorn_stream_cli_destroy(cli);
	std::string rest;
	EXPECT_FALSE(read_some(peer.get(), rest, 5s)) << "the peer sees the end of the stream";
	EXPECT_EQ(ev.disconnects, 0);
	EXPECT_EQ(ev.outside_loop, 0);
	EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "nothing of the client is left";
}

TEST_F(stream_client, SendDeliversEverythingInOrderThroughPartialWrites)
{
	/* A small receive buffer at the peer fills the socket early, so sends come back short. */
	int small = 4096;
	// Set before listen, since accepted sockets inherit the size from the listening one.
	setsockopt(server.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	ASSERT_TRUE(server.listen());
	struct vorn_stream_cli *cli = make_client(server.port, 1);
	ASSERT_EQ(vorn_stream_cli_open(cli), 0);

	/* Queued while connecting: sent once the connection is up. */
	const size_t blocks_before = talloc_total_blocks(nullptr);
	std::string expected;
	for (int i = 0; i < 128; i++) {
		std::string chunk(60000, '\0');
		// Each byte is its stream position modulo 251. As 60000 % 251 is 11, the chunks start with
		// 0, 11, 22 and so on; no two of the 128 are alike, so swapped chunks show up in the
		// comparison.
		for (size_t j = 0; j < chunk.size(); j++)
			chunk[j] = static_cast<char>((expected.size() + j) % 251);
		expected += chunk;
		ASSERT_EQ(vorn_stream_cli_send(cli, text_msg(chunk)), 0);
	}
	unique_fd peer = server.accept_within(5s);
	ASSERT_GE(peer.get(), 0);

	/* Not reading for a while lets the socket fill up in the middle of a buffer. */
	run_until([] { return false; }, 300ms);
	std::string got;
	ASSERT_TRUE(run_until(
	    [&] {
		    // Empties the socket without blocking, then returns to the loop, which has to run for
		    // the client to write more.
		    while (read_some(peer.get(), got, 0ms))
			    ;
		    return got.size() >= expected.size();
	    },
	    20s));
	EXPECT_TRUE(got == expected) << "the byte stream is the buffers' data in order";
	EXPECT_EQ(talloc_total_blocks(nullptr), blocks_before) << "sent buffers are freed";
	EXPECT_EQ(talloc_total_blocks(ctx), 1u + talloc_total_blocks(cli))
	    << "sent buffers leave the queue";
	EXPECT_EQ(talloc_total_blocks(cli), 2u) << "the client and its address text";
	vorn_stream_cli_destroy(cli);
}

TEST_F(stream_client, ReconnectsAfterThePeerCloses)
{
	ASSERT_TRUE(server.listen());
	struct vorn_stream_cli *cli = make_client(server.port, 1);
	ASSERT_EQ(vorn_stream_cli_open(cli), 0);
	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	unique_fd peer = server.accept_within(5s);
	ASSERT_GE(peer.get(), 0);

	peer.reset();
	ASSERT_TRUE(run_until([&] { return ev.disconnects == 1; }));
	// Taken only once run_until has returned, so the client's wait may have begun a little
	// earlier; the check below therefore asks for 900 ms, not the full second.
	const auto lost_at = std::chrono::steady_clock::now();
	ASSERT_FALSE(ev.recv_results.empty());
	EXPECT_EQ(ev.recv_results.back(), 0) << "the end of the stream is a receive of 0 bytes";
	EXPECT_EQ(vorn_stream_cli_send(cli, text_msg("stale")), -ENOTCONN)
	    << "nothing is queued while waiting to reconnect";

	ASSERT_TRUE(run_until([&] { return ev.connects == 2; }));
	EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 900ms)
	    << "the next attempt waits for the time-out";
	peer = server.accept_within(5s);
	ASSERT_GE(peer.get(), 0);
	ASSERT_TRUE(write_all(peer.get(), "again"));
	ASSERT_TRUE(run_until([&] { return ev.received == "again"; }));
	EXPECT_EQ(ev.disconnects, 1);
	EXPECT_EQ(ev.outside_loop, 0);
	vorn_stream_cli_destroy(cli);
}

TEST_F(stream_client, RefusedAttemptsAreRetriedWithoutDisconnectCallback)
{
	struct vorn_stream_cli *cli = make_client(server.port, 1);

	ASSERT_EQ(vorn_stream_cli_open(cli), 0) << "a refused attempt is no failure to start";
	// Spans the first attempt and the retry one second later, both refused because the server is
	// not listening yet.
	run_until([] { return false; }, 1500ms);
	EXPECT_EQ(ev.connects, 0);
	EXPECT_EQ(ev.disconnects, 0) << "nothing was connected, so nothing was lost";

	/* The peer appears on the same port: a later attempt gets through. */
	ASSERT_TRUE(server.listen());
	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	EXPECT_GE(server.accept_within(5s).get(), 0);
	vorn_stream_cli_destroy(cli);
}

TEST_F(stream_client, SendingToAClosedPeerEndsTheConnectionWithoutSigpipe)
{
	// The default action kills the process, so a send that raised the signal would end the test
	// run.
	signal(SIGPIPE, SIG_DFL);
	ASSERT_TRUE(server.listen());
	struct vorn_stream_cli *cli = make_client(server.port, 1);
	/* The read callback leaves the data alone, so only a failing send can end the connection.
	 */
	ev.read_calls_recv = false;
	ASSERT_EQ(vorn_stream_cli_open(cli), 0);
	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	// The accepted descriptor is a temporary, closed at the end of this statement; from here on
	// the peer is gone.
	ASSERT_GE(server.accept_within(5s).get(), 0);

	EXPECT_TRUE(run_until([&] {
		if (ev.disconnects)
			return true;
		// The first send to a closed peer can still succeed, as the reset comes back only
		// afterwards, so one more message is sent at each check until the loss is noticed.
		vorn_stream_cli_send(cli, text_msg(std::string(100, 'x')));
		return false;
	}));
	EXPECT_EQ(ev.disconnects, 1);
	vorn_stream_cli_destroy(cli);
}

TEST_F(stream_client, FreeingTheOwnerCancelsEverything)
{
	/* One client waits to retry a refused attempt, one is still connecting. */
	struct vorn_stream_cli *waiting = make_client(server.port, 1);
	ASSERT_EQ(vorn_stream_cli_open(waiting), 0);
	// Long enough for the refusal to arrive, but short of the second after which the retry would
	// fire.
	run_until([] { return false; }, 200ms);
	EXPECT_GE(vorn_timers_next_ms(), 0) << "the retry is scheduled";

	loopback_server other;
	ASSERT_TRUE(other.listen());
	struct vorn_stream_cli *connecting = make_client(other.port, 1);
	ASSERT_EQ(vorn_stream_cli_open(connecting), 0);

	// The loop has not run since the second open, so that client is freed in the middle of
	// connecting. Neither client is destroyed explicitly: freeing the parent has to do all the
	// clean-up.
	talloc_free(ctx);
	// TearDown frees ctx again, and talloc_free of a null pointer only returns an error.
	ctx = nullptr;
	EXPECT_EQ(vorn_timers_next_ms(), -1) << "no timer is left behind";

	ASSERT_TRUE(server.listen());
	// Outlasts the one-second retry, which would find a listening server by now if its timer had
	// survived.
	run_until([] { return false; }, 1500ms);
	EXPECT_FALSE(server.connection_pending()) << "no attempt after the client is gone";
	EXPECT_EQ(ev.connects + ev.disconnects, 0);
	std::string rest;
	unique_fd peer = other.accept_within(1s);
	ASSERT_GE(peer.get(), 0) << "the kernel completed the connection before it was closed";
	EXPECT_FALSE(read_some(peer.get(), rest, 5s)) << "its socket was closed";
}

TEST_F(stream_client, OpenNeedsAnAddress)
{
	struct vorn_stream_cli *cli = vorn_stream_cli_create(ctx);

	EXPECT_EQ(vorn_stream_cli_open(cli), -EINVAL);
	EXPECT_EQ(vorn_stream_cli_send(cli, text_msg("x")), -ENOTCONN) << "and the buffer is freed";
	vorn_stream_cli_destroy(cli);
	EXPECT_EQ(talloc_total_blocks(ctx), 1u);
}

} // namespace
