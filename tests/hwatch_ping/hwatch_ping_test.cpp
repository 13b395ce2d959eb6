/* Unit tests of the ping probe against a fake liboping: the adders' formatting rules, the poll's
 * report and early stops, the commands' warnings and the configuration writer. */
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <talloc.h>

#include "fake_oping.h"
#include "hostwatch.h"
#include "probe_test.h"
#include "value_node.h"
#include "vty/command.h"

namespace
{

pingobj_iter_t *iter_of(fake_host &host)
{
	return reinterpret_cast<pingobj_iter_t *>(&host);
}

class ping_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(fake_oping_init_probe(), 0);
		fake_oping_install();
		probe_state_test::SetUp();
	}

	/* Runs one line in CONFIG_NODE; the terminal's output goes to `out`. */
	enum cmd_status run(const char *line, std::string &out)
	{
		shell_terminal terminal;
		const enum cmd_status status = terminal.run(line);

		out = terminal.printed();
		return status;
	}
};

/* What the three adders return: 1, or 0 when a read failed. */
struct adder_results {
	int drop, latency, ttl;
	bool operator==(const adder_results &) const = default;
};

constexpr adder_results ALL_READ = {1, 1, 1};

struct adder_case {
	const char *why;
	fake_host host;
	adder_results results;
	const char *report;  /* the host node's lines after the three adders */
	const char *samples; /* their figures */
};

const adder_case adder_cases[] = {
    {"dropped count first, then the sequence number",
     {.dropped = 3, .sequence = 10, .latency = -1.0, .ttl = -1},
     ALL_READ,
     "h\n  dropped: 3/10\n",
     "hostwatch_ping_sent_total{host=\"h\"} 10\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 3\n"},
    {"counts are unsigned",
     {.dropped = 4294967295u, .sequence = 4294967295u},
     ALL_READ,
     "h\n  dropped: 4294967295/4294967295\n",
     "hostwatch_ping_sent_total{host=\"h\"} 4294967295\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 4294967295\n"},
    {"a reply: latency rounded to one decimal, TTL as received",
     {.sequence = 1, .latency = 12.345, .ttl = 57},
     ALL_READ,
     "h\n  dropped: 0/1\n  latency: 12.3 ms\n  TTL: 57\n",
     "hostwatch_ping_sent_total{host=\"h\"} 1\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_latency_seconds{host=\"h\"} 0.012345\n"
     "hostwatch_ping_ttl{host=\"h\"} 57\n"},
    {"-1.0 is liboping's no-reply mark",
     {.sequence = 2, .latency = -1.0, .ttl = 64},
     ALL_READ,
     "h\n  dropped: 0/2\n  TTL: 64\n",
     "hostwatch_ping_sent_total{host=\"h\"} 2\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_ttl{host=\"h\"} 64\n"},
    {"-0.5 lies above -1 and is shown",
     {.sequence = 2, .latency = -0.5, .ttl = -1},
     ALL_READ,
     "h\n  dropped: 0/2\n  latency: -0.5 ms\n",
     "hostwatch_ping_sent_total{host=\"h\"} 2\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_latency_seconds{host=\"h\"} -0.0005\n"},
    {"below -1 is no latency either",
     {.sequence = 2, .latency = -7.0},
     ALL_READ,
     "h\n  dropped: 0/2\n",
     "hostwatch_ping_sent_total{host=\"h\"} 2\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"},
    {"NaN is no latency",
     {.sequence = 2, .latency = NAN},
     ALL_READ,
     "h\n  dropped: 0/2\n",
     "hostwatch_ping_sent_total{host=\"h\"} 2\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"},
    {"TTL 0 of a reply is shown",
     {.sequence = 1, .latency = 0.04, .ttl = 0},
     ALL_READ,
     "h\n  dropped: 0/1\n  latency: 0.0 ms\n  TTL: 0\n",
     "hostwatch_ping_sent_total{host=\"h\"} 1\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_latency_seconds{host=\"h\"} 4e-05\n"
     "hostwatch_ping_ttl{host=\"h\"} 0\n"},
    {"TTL 0 before the first request is liboping's initial value, not a reply",
     {.sequence = 0, .ttl = 0},
     ALL_READ,
     "h\n  dropped: 0/0\n",
     "hostwatch_ping_sent_total{host=\"h\"} 0\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"},
    {"a failed dropped read leaves out dropped only",
     {.sequence = 1, .latency = 1.0, .ttl = 9, .failing_info = PING_INFO_DROPPED},
     {0, 1, 1},
     "h\n  latency: 1.0 ms\n  TTL: 9\n",
     "hostwatch_ping_latency_seconds{host=\"h\"} 0.001\n"
     "hostwatch_ping_ttl{host=\"h\"} 9\n"},
    {"a failed sequence read leaves out dropped, and TTL which needs it",
     {.sequence = 1, .latency = 1.0, .ttl = 9, .failing_info = PING_INFO_SEQUENCE},
     {0, 1, 0},
     "h\n  latency: 1.0 ms\n",
     "hostwatch_ping_latency_seconds{host=\"h\"} 0.001\n"},
    {"a failed latency read",
     {.sequence = 1, .latency = 1.0, .ttl = 9, .failing_info = PING_INFO_LATENCY},
     {1, 0, 1},
     "h\n  dropped: 0/1\n  TTL: 9\n",
     "hostwatch_ping_sent_total{host=\"h\"} 1\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_ttl{host=\"h\"} 9\n"},
    {"a failed TTL read",
     {.sequence = 1, .latency = 1.0, .ttl = 9, .failing_info = PING_INFO_RECV_TTL},
     {1, 1, 0},
     "h\n  dropped: 0/1\n  latency: 1.0 ms\n",
     "hostwatch_ping_sent_total{host=\"h\"} 1\n"
     "hostwatch_ping_dropped_total{host=\"h\"} 0\n"
     "hostwatch_ping_latency_seconds{host=\"h\"} 0.001\n"},
};

TEST_F(ping_probe, AddersFollowTheFormattingRulesAndHangTheExactFigures)
{
	for (const adder_case &c : adder_cases) {
		SCOPED_TRACE(c.why);
		fake_host host = c.host;
		struct value_node *node = value_node_add(nullptr, "h", nullptr);

		const adder_results results = {add_drop(iter_of(host), node),
		                               add_latency(iter_of(host), node),
		                               add_ttl(iter_of(host), node)};

		EXPECT_TRUE(results == c.results)
		    << "results " << results.drop << results.latency << results.ttl;
		EXPECT_EQ(report_text(node), c.report);
		EXPECT_EQ(report_samples(node), c.samples);
		value_node_del(node);
	}
}

TEST_F(ping_probe, PollReportsEveryHostInLibraryOrderThenSends)
{
	fake_oping.hosts = {
	    {.name = "beta",
	     .address = "127.0.0.2",
	     .dropped = 1,
	     .sequence = 5,
	     .latency = 1.04,
	     .ttl = 64},
	    {.name = "alpha", .address = "127.0.0.3", .dropped = 5, .sequence = 5},
	};
	fake_oping.send_result = 1;
	talloc_enable_null_tracking();
	const size_t blocks_before = talloc_total_blocks(nullptr);
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(hwatch_ping_poll(root), 1);
	EXPECT_EQ(fake_oping.sends, 1u);
	EXPECT_EQ(report_text(root), "root\n"
	                             "  ping\n"
	                             "    beta\n"
	                             "      IP: 127.0.0.2\n"
	                             "      dropped: 1/5\n"
	                             "      latency: 1.0 ms\n"
	                             "      TTL: 64\n"
	                             "    alpha\n"
	                             "      IP: 127.0.0.3\n"
	                             "      dropped: 5/5\n");
	value_node_del(root);
	/* Host names and values belong to the tree and go with it. */
	EXPECT_EQ(talloc_total_blocks(nullptr), blocks_before);
	talloc_disable_null_tracking();
}

TEST_F(ping_probe, PollWithoutHostsAddsNothingAndSendsNothing)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(hwatch_ping_poll(root), 0);
	EXPECT_EQ(fake_oping.sends, 0u);
	EXPECT_EQ(report_text(root), "root\n");
	value_node_del(root);
}

struct early_stop_case {
	const char *why;
	const char *existing; /* a node already under the root, or null */
	int failing_info;     /* of the second host */
	int result;
	const char *report;
};

const early_stop_case early_stop_cases[] = {
    {"another probe holds the name ping", "ping", 0, -12, "root\n  ping\n"},
    {"the second host's name cannot be read", nullptr, PING_INFO_USERNAME, -22,
     "root\n  ping\n    beta\n      IP: 127.0.0.2\n      dropped: 0/0\n"},
    {"the second host's address cannot be read", nullptr, PING_INFO_ADDRESS, -22,
     "root\n  ping\n    beta\n      IP: 127.0.0.2\n      dropped: 0/0\n    alpha\n"},
};

TEST_F(ping_probe, PollThatStopsEarlySendsNothing)
{
	for (const early_stop_case &c : early_stop_cases) {
		SCOPED_TRACE(c.why);
		fake_oping_install();
		fake_oping.hosts = {
		    {.name = "beta", .address = "127.0.0.2"},
		    {.name = "alpha", .address = "127.0.0.3", .failing_info = c.failing_info},
		    {.name = "gamma", .address = "127.0.0.4"}};
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		if (c.existing)
			value_node_add(root, c.existing, nullptr);

		EXPECT_EQ(hwatch_ping_poll(root), c.result);
		EXPECT_EQ(fake_oping.sends, 0u);
		EXPECT_EQ(report_text(root), c.report);
		value_node_del(root);
	}
}

TEST_F(ping_probe, CommandsAddAndRemoveHostsAndTheWriterListsThem)
{
	std::string out;
	int result = -1;

	EXPECT_EQ(run("ping beta", out), CMD_STATUS_OK);
	EXPECT_EQ(run("ping alpha", out), CMD_STATUS_OK);
	EXPECT_EQ(run("ping gamma", out), CMD_STATUS_OK);
	EXPECT_EQ(run("no ping gamma", out), CMD_STATUS_OK);
	EXPECT_EQ(out, "");
	EXPECT_EQ(written_config(&result), "ping beta\nping alpha\n");
	EXPECT_EQ(result, 0);
}

TEST_F(ping_probe, WriterStopsAtAnUnreadableName)
{
	int result = -1;

	fake_oping.hosts = {{.name = "beta"},
	                    {.name = "alpha", .failing_info = PING_INFO_USERNAME},
	                    {.name = "gamma"}};
	EXPECT_EQ(written_config(&result), "ping beta\n");
	EXPECT_EQ(result, 1);
}

struct warning_case {
	const char *why;
	const char *line;
	const char *warning;
	bool unresolved; /* the start ends with the status of a name that may resolve later */
};

const warning_case warning_cases[] = {
    {"a name that does not exist: the count of hosts already configured", "ping nowhere.invalid",
     "[1] Couldn't add pinger for nowhere.invalid: getaddrinfo: Name or service not known\n",
     false},
    {"no name server reachable yet", "ping gw.offline",
     "[1] Couldn't add pinger for gw.offline: getaddrinfo: Temporary failure in name "
     "resolution\n",
     true},
    {"a failing system call is named by its error", "ping gw.broken",
     "[1] Couldn't add pinger for gw.broken: getaddrinfo: Too many open files\n", false},
    {"liboping's own look-up fails just after the name resolved", "ping vanishing",
     "[1] Couldn't add pinger for vanishing: getaddrinfo: Temporary failure in name "
     "resolution\n",
     true},
    {"half-added host is taken out again before the count, and the lack of permission is "
     "explained",
     "ping no-socket",
     "[1] Couldn't add pinger for no-socket: Operation not permitted\n"
     "ICMP echo needs a raw socket: run hostwatch as root or grant it CAP_NET_RAW (setcap "
     "cap_net_raw+ep on the hostwatch binary)\n",
     false},
    {"removing a host never added", "no ping gamma",
     "[1] Couldn't remove gamma pinger: ping_host_remove: Host not found\n", false},
};

TEST_F(ping_probe, FailedCommandsWarnAndLeaveTheHostsAsTheyWere)
{
	std::string out;
	int result = -1;

	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	for (const warning_case &c : warning_cases) {
		SCOPED_TRACE(c.why);
		g_oss->name_unresolved = false;
		EXPECT_EQ(run(c.line, out), CMD_STATUS_FAILED);
		EXPECT_EQ(out, c.warning);
		EXPECT_EQ(g_oss->name_unresolved, c.unresolved);
		EXPECT_EQ(written_config(&result), "ping beta\n");
	}
}

TEST_F(ping_probe, InteractiveTerminalGetsItsOwnLineEnd)
{
	shell_terminal terminal(VTY_TERM);

	EXPECT_EQ(terminal.run("no ping gamma"), CMD_STATUS_FAILED);
	EXPECT_EQ(terminal.printed(),
	          "[0] Couldn't remove gamma pinger: ping_host_remove: Host not found\r\n");
}

} // namespace
