/* Tests of the stream client with a host name: the look-up runs in the main loop, a failed one is
 * retried like a refused connect and told to the user once per run of failures. Each test runs in
 * a private network namespace with only lo, a private /etc and a name server of its own. */
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "private_dns.h"
#include "loopback.h"
#include "main_loop.h"
#include "stream_events.h"
#include "vorn/msgb.h"
#include "vorn/stream.h"

using namespace std::chrono_literals;

namespace
{

void on_resolve_error(struct vorn_stream_cli *cli, const char *why)
{
	events_of(cli)->resolve_errors.push_back(why);
}

class stream_by_name : public private_dns_test
{
      protected:
	void prepare() override
	{
		dns->set_mode(dns_peer::REFUSE);
		server = std::make_unique<loopback_server>();
		ASSERT_TRUE(server->listen());
		dns->add("vpnhost.example", "127.0.0.1");
		ctx = talloc_new(nullptr);
		cli = vorn_stream_cli_create(ctx);
		vorn_stream_cli_set_addr(cli, "vpnhost.example");
		vorn_stream_cli_set_port(cli, server->port);
		/* Retries at once: many failed look-ups in little time. */
		vorn_stream_cli_set_reconnect_timeout(cli, 0);
		vorn_stream_cli_set_connect_cb(cli, on_connect);
		vorn_stream_cli_set_disconnect_cb(cli, on_disconnect);
		vorn_stream_cli_set_resolve_error_cb(cli, on_resolve_error);
		vorn_stream_cli_set_data(cli, &ev);
	}
	void TearDown() override { talloc_free(ctx); }

	bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s)
	{
		return run_main_loop_until(done, timeout, &in_main_loop);
	}

	/* Runs the loop until the name server has seen `n` more queries. */
	bool run_queries(unsigned n)
	{
		const unsigned until = dns->queries() + n;
		return run_until([&] { return dns->queries() >= until; });
	}

	std::unique_ptr<loopback_server> server;
	void *ctx = nullptr;
	struct vorn_stream_cli *cli = nullptr;
	struct events ev;
};

const char refused[] = "Could not contact DNS servers";

TEST_F(stream_by_name, FailuresAreToldOncePerRunAndTheNameConnectsWhenItResolves)
{
	ASSERT_EQ(vorn_stream_cli_open(cli), 0);
	EXPECT_EQ(vorn_stream_cli_open(cli), -EALREADY) << "a look-up counts as connecting";
	EXPECT_TRUE(ev.resolve_errors.empty()) << "nothing is told from inside open";
	ASSERT_TRUE(run_queries(5)) << "failed look-ups are retried";
	EXPECT_EQ(ev.resolve_errors, std::vector<std::string>{refused});
	EXPECT_EQ(ev.connects + ev.disconnects, 0) << "a failed look-up is no lost connection";

	dns->set_mode(dns_peer::ANSWER);
	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	unique_fd peer = server->accept_within(5s);
	ASSERT_GE(peer.get(), 0);

	/* The connection ends, and the name fails again: a new run of failures, told again. */
	dns->set_mode(dns_peer::REFUSE);
	peer.reset();
	ASSERT_TRUE(run_until([&] { return ev.disconnects == 1; }));
	ASSERT_TRUE(run_queries(5));
	EXPECT_EQ(ev.resolve_errors, (std::vector<std::string>{refused, refused}));
	EXPECT_EQ(ev.connects, 1);
	EXPECT_EQ(ev.outside_loop, 0);
}

TEST_F(stream_by_name, QueuedDataGoesOutOnceTheNameHasResolved)
{
	dns->set_mode(dns_peer::ANSWER);
	ASSERT_EQ(vorn_stream_cli_open(cli), 0);
	struct msgb *msg = msgb_alloc(16, "test");
	memcpy(msgb_put(msg, 6), "state\n", 6);
	EXPECT_EQ(vorn_stream_cli_send(cli, msg), 0) << "taken while the look-up runs";

	ASSERT_TRUE(run_until([&] { return ev.connects == 1; }));
	unique_fd peer = server->accept_within(5s);
	ASSERT_GE(peer.get(), 0);
	std::string got;
	ASSERT_TRUE(run_until([&] {
		read_some(peer.get(), got, 0ms);
		return got == "state\n";
	}));
	EXPECT_TRUE(ev.resolve_errors.empty());
}

} // namespace
