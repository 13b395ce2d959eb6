/* Unit tests of the ping probe against a fake liboping: the adders' formatting rules, the count of
 * replies and their histogram, the slot's readings and send, the report and its early stops, the
 * commands' warnings and the configuration writer. */
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "fake_oping.h"
#include "hostwatch.h"
#include "main_loop.h"
#include "probe_test.h"
#include "process.h"
#include "value_node.h"
#include "vty/command.h"

namespace
{

using namespace std::string_literals;

// Drives the probe at two levels. The adder and histogram tests pass one fake_host through
// read_numbers and compare the text and samples of a bare node; the slot tests fill
// fake_oping.hosts, by hand or through the commands, and run ping_start_slot and hwatch_ping_poll.
// The start takes the readings and gives the send to a worker, the poll turns the readings into a
// tree, and the main loop has to run before the object counts as handed back. Tests therefore wait
// for worker_done() before they change a fake that a send may still be using.
pingobj_iter_t *iter_of(fake_host &host)
{
	// The probe handles iterators only as opaque pointers, so a pointer to a fake_host can pass
	// for one. This holds as long as whoever receives it casts it back to fake_host.
	return reinterpret_cast<pingobj_iter_t *>(&host);
}

/* The numbers of `host` as a slot's start reads them. */
struct ping_reading reading_of(fake_host &host)
{
	// Zeroed first, so that a number whose read fails is not left indeterminate for the adders.
	struct ping_reading reading = {};

	read_numbers(iter_of(host), &reading);
	return reading;
}

/* Waits until the worker has handed liboping's object back to the main loop. */
bool worker_done()
{
	// The loop has to keep turning here, because the handing back takes place on it; a plain sleep
	// would not see it. The 5 s limit turns a stuck worker into a false result instead of a hang.
	return run_main_loop_until([] { return !hwatch_ping_sending(); }, 5s);
}

/* A slot as the cycle runs it, its report due in 0.9 s: the start, then the report's tree under
 * `root`; the worker's end is awaited, so that the fake may be changed afterwards. Returns the
 * poll's result. */
int report_slot(struct value_node *root)
{
	const struct timespec deadline = vorn_deadline_after_us(900000);

	ping_start_slot(&deadline);
	// Called straight after the start, while the worker may still be sending: the report rests on
	// what the start read, not on the replies to this slot's send.
	const int result = hwatch_ping_poll(root);
	EXPECT_TRUE(worker_done());
	return result;
}

// Gives every test a newly initialised probe over the fake. The same fake_oping_install() serves
// as a reset between the cases of a table, where the fake's hosts and counters have to start
// afresh.
class ping_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		// A fatal failure here makes googletest skip the test body, so no test runs on a probe
		// without its object.
		ASSERT_EQ(fake_oping_init_probe(), 0);
		fake_oping_install();
		probe_state_test::SetUp();
	}

	/* Runs one line in CONFIG_NODE; the terminal's output goes to `out`. */
	enum cmd_status run(const char *line, std::string &out)
	{
		shell_terminal terminal;
		const enum cmd_status status = terminal.run(line);

		// Assigned, not appended: `out` holds the output of the latest line alone.
		out = terminal.printed();
		return status;
	}
};

/* What the three adders return: 1, or 0 when a read failed. */
struct adder_results {
	int drop, latency, ttl;
	// Compares all three results at once; the defaulted operator needs C++20.
	bool operator==(const adder_results &) const = default;
};

constexpr adder_results ALL_READ = {1, 1, 1};

// One set of liboping's numbers and all that the adders must make of it. Fields of `host` that a
// case does not name keep fake_host's defaults, which give neither a latency nor a TTL line.
struct adder_case {
	const char *why;
	fake_host host;
	adder_results results;
	const char *report;  /* the host node's lines after the three adders */
	const char *samples; /* their figures */
};

// The text rounds for the reader while the samples keep the exact figure in seconds: 12.345 ms is
// shown as 12.3 ms but sampled as 0.012345, and 0.04 ms as 0.0 ms but 4e-05. The TTL depends on
// the sequence number: a TTL of 0 is shown at sequence 1 and left out at sequence 0, which is why
// a failed sequence read costs the TTL line too.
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
		// A copy, because the table is const and iter_of() takes a modifiable host.
		fake_host host = c.host;
		const struct ping_reading reading = reading_of(host);
		struct value_node *node = value_node_add(nullptr, "h", nullptr);

		// Elements of a braced initialiser are evaluated from left to right, so the adders run in
		// the order in which the report's lines are expected. As arguments of an ordinary function
		// call their order would be unspecified.
		const adder_results results = {
		    add_drop(&reading, node), add_latency(&reading, node), add_ttl(&reading, node)};

		EXPECT_TRUE(results == c.results)
		    << "results " << results.drop << results.latency << results.ttl;
		EXPECT_EQ(report_text(node), c.report);
		EXPECT_EQ(report_samples(node), c.samples);
		value_node_del(node);
	}
}

/* The round-trip histogram's upper bounds as its samples write them. */
const char *const rtt_bounds[] = {"0.0001", "0.0002", "0.0005", "0.001", "0.002", "0.005",
                                  "0.01",   "0.02",   "0.05",   "0.1",   "0.2",   "0.5",
                                  "1",      "2",      "4",      "+Inf"};

// A single reply's round trip and where the histogram must put it. The latency is in milliseconds,
// the bound and the sum in seconds.
struct rtt_case {
	const char *why;
	double latency;     /* liboping's, in milliseconds */
	const char *bucket; /* the bound of the first bucket that holds the reply */
	const char *sum;
};

// The cases sit on and just beside the bounds: 0.1 ms is 0.0001 s, equal to the first bound and so
// inside its bucket, while 0.101 ms is 0.000101 s and falls to the next bucket, 0.0002. Beyond 4 s
// only +Inf is left.
const rtt_case rtt_cases[] = {
    {"a round trip of 0", 0.0, "0.0001", "0"},
    {"exactly at the first bound: le is less or equal", 0.1, "0.0001", "0.0001"},
    {"a microsecond above it", 0.101, "0.0002", "0.000101"},
    {"exactly at a bound between the ends", 50.0, "0.05", "0.05"},
    {"between two bounds", 1.5, "0.002", "0.0015"},
    {"exactly at the last bound", 4000.0, "4", "4"},
    {"a microsecond above the last bound", 4000.001, "+Inf", "4.000001"},
    {"very large", 1e12, "+Inf", "1000000000"},
};

TEST_F(ping_probe, AReplyIsInTheBucketOfTheFirstBoundItDoesNotExceedAndAllAbove)
{
	for (const rtt_case &c : rtt_cases) {
		SCOPED_TRACE(c.why);
		fake_host host = {.sequence = 1, .latency = c.latency};
		// Starting from zero counts, the one reply must give a count of 1 and its own round trip
		// as the sum.
		struct ping_replies replies = {};
		struct value_node *node = value_node_add(nullptr, "h", nullptr);
		std::string expected = "hostwatch_ping_received_total{host=\"h\"} 1\n";
		bool counted = false;

		const struct ping_reading reading = reading_of(host);
		EXPECT_EQ(count_reply(&reading, &replies), 1);
		add_replies(&replies, node);

		for (const std::string le : rtt_bounds) {
			// Buckets are cumulative, so once the bound matches, `counted` stays true for the
			// rest. With 1.5 ms, the buckets up to 0.001 read 0 and those from 0.002 to +Inf read
			// 1.
			counted = counted || le == c.bucket;
			expected += "hostwatch_ping_rtt_seconds_bucket{host=\"h\",le=\"" + le +
			            "\"} " + (counted ? "1" : "0") + "\n";
		}
		expected += "hostwatch_ping_rtt_seconds_sum{host=\"h\"} "s + c.sum +
		            "\nhostwatch_ping_rtt_seconds_count{host=\"h\"} 1\n";
		EXPECT_EQ(report_samples(node), expected);
		// Counted replies are figures only; they add no line to the text report.
		EXPECT_EQ(report_text(node), "h\n");
		value_node_del(node);
	}
}

/* One slot of a host whose latest request liboping shows as numbered `sequence`, with `latency`. */
struct count_step {
	const char *why;
	uint32_t sequence;
	double latency;
	const char *received; /* the count of replies then */
};

// The steps form one sequence and cannot be reordered, as each expected count builds on the one
// before. Going from 4294967295 to 0 raises it from 3 to 4, so a reply is new when its number
// differs from the last one, not when it is larger.
const count_step count_steps[] = {
    {"the first report, before any request", 0, -1.0, "0"},
    {"a reply", 1, 0.5, "1"},
    {"the same request again, as after a cycle that sent nothing: counted once", 1, 0.5, "1"},
    {"no reply: liboping's -1", 2, -1.0, "1"},
    {"any latency below 0 is no reply (liboping counts it dropped)", 3, -0.5, "1"},
    {"NaN is no reply", 4, NAN, "1"},
    {"a round trip of 0 is a reply", 5, 0.0, "2"},
    {"the last number before the wrap", 4294967295u, 2.0, "3"},
    {"the number wraps round to 0", 0, 3.0, "4"},
    {"and goes on", 1, 4.0, "5"},
};

TEST_F(ping_probe, EachRequestsReplyIsCountedOnceAcrossSlots)
{
	// The same host stays in place for the whole loop, because its count has to live on from slot
	// to slot; each step changes only its latest request.
	fake_oping.hosts = {{.name = "h", .address = "127.0.0.2"}};
	for (const count_step &step : count_steps) {
		SCOPED_TRACE(step.why);
		fake_oping.hosts[0].sequence = step.sequence;
		fake_oping.hosts[0].latency = step.latency;
		struct value_node *root = value_node_add(nullptr, "root", nullptr);

		// This also waits for the worker, so the next step does not write to the host during a
		// send.
		EXPECT_EQ(report_slot(root), 0);
		const std::string samples = report_samples(root);
		EXPECT_EQ(sample_value(samples, "hostwatch_ping_received_total{host=\"h\"}"),
		          step.received);
		// The histogram's own count must move together with the count of replies.
		EXPECT_EQ(sample_value(samples, "hostwatch_ping_rtt_seconds_count{host=\"h\"}"),
		          step.received);
		value_node_del(root);
	}
}

/* The count of replies of `host` in one slot's figures. */
std::string received_of(const std::string &host)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	// Asking for the count runs a whole slot, whose start reads all the hosts again. That adds
	// nothing unless a sequence number has moved since, so the tests can ask for one host after
	// another.
	EXPECT_EQ(report_slot(root), 0);
	const std::string received = sample_value(
	    report_samples(root), "hostwatch_ping_received_total{host=\"" + host + "\"}");
	value_node_del(root);
	return received;
}

/* Gives every host of the fake a reply to one more request. */
void reply_to_all(double latency)
{
	for (fake_host &host : fake_oping.hosts) {
		// The new number is what makes it a new reply: a latency under the old number would belong
		// to a request already counted.
		host.sequence++;
		host.latency = latency;
	}
}

TEST_F(ping_probe, AHostRemovedAndAddedAgainStartsFromNothingAndTheOthersKeepTheirCounts)
{
	std::string out;

	ASSERT_EQ(run("ping Beta", out), CMD_STATUS_OK);
	ASSERT_EQ(run("ping alpha", out), CMD_STATUS_OK);
	reply_to_all(1.0);
	EXPECT_EQ(received_of("Beta"), "1");
	EXPECT_EQ(received_of("alpha"), "1");

	/* liboping, like the fake, removes the host whatever the case of the name. */
	ASSERT_EQ(run("no ping BETA", out), CMD_STATUS_OK);
	ASSERT_EQ(run("ping Beta", out), CMD_STATUS_OK);
	// A record left behind because the command wrote BETA and not Beta would show 1 here.
	EXPECT_EQ(received_of("Beta"), "0");
	EXPECT_EQ(received_of("alpha"), "1");
	reply_to_all(1.0);
	EXPECT_EQ(received_of("Beta"), "1");
	// alpha goes from 1 to 2 while Beta, added again, has only its first: the removal touched one
	// record alone.
	EXPECT_EQ(received_of("alpha"), "2");
}

TEST_F(ping_probe, ResetForgetsTheCounts)
{
	std::string out;
	// Taken before the first host is added, so that equality after the reset proves the host's
	// record was freed and not just left out of the reports.
	const size_t blocks_before = talloc_total_blocks(g_oss->pings);

	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	reply_to_all(1.0);
	EXPECT_EQ(received_of("beta"), "1");

	hwatch_ping_reset(g_oss);
	EXPECT_EQ(talloc_total_blocks(g_oss->pings), blocks_before);
	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	EXPECT_EQ(received_of("beta"), "0");
}

TEST_F(ping_probe, SlotReportsEveryHostInLibraryOrderAndSends)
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
	// A positive result of the send is no error, so the poll must still return 0.
	fake_oping.send_result = 1;
	const struct timespec deadline = vorn_deadline_after_us(900000);
	ping_start_slot(&deadline);
	ASSERT_TRUE(worker_done());
	// With null tracking on, talloc hangs parentless blocks made from now on under one context,
	// and the total for nullptr covers the tree about to be built. The worker is already done, so
	// the slot's own allocations stay out of the comparison.
	talloc_enable_null_tracking();
	const size_t blocks_before = talloc_total_blocks(nullptr);
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(hwatch_ping_poll(root), 0);
	EXPECT_EQ(fake_oping.sends, 1u);
	// beta stays ahead of alpha, as the library lists them, not sorted by name. 1.04 ms is shown
	// as 1.0, and alpha, with all five requests dropped, has neither latency nor TTL.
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
	// The setting holds for the whole process, so it is undone for the tests that follow.
	talloc_disable_null_tracking();
}

TEST_F(ping_probe, SlotWithoutHostsAddsNothingAndSendsNothing)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(report_slot(root), 0);
	EXPECT_EQ(fake_oping.sends, 0u);
	// Not even an empty "ping" node is left in the tree.
	EXPECT_EQ(report_text(root), "root\n");
	value_node_del(root);
}

// Each case either occupies the name "ping" in the tree or lets one read of the second host fail,
// and tells how much of the slot still happens.
struct early_stop_case {
	const char *why;
	const char *existing; /* a node already under the root, or null */
	int failing_info;     /* of the second host */
	int result;
	unsigned sends;
	const char *report;
};

// A failed read stops the send as well, but a tree that cannot take the report does not, since the
// readings were complete by then. How far the text goes shows where the reading stopped: a failed
// name leaves no alpha node, a failed address leaves alpha without lines, and gamma is not reached
// in either case.
const early_stop_case early_stop_cases[] = {
    {"another probe holds the name ping: the hosts are read and sent to all the same", "ping", 0,
     -12, 1, "root\n  ping\n"},
    {"the second host's name cannot be read", nullptr, PING_INFO_USERNAME, -22, 0,
     "root\n  ping\n    beta\n      IP: 127.0.0.2\n      dropped: 0/0\n"},
    {"the second host's address cannot be read", nullptr, PING_INFO_ADDRESS, -22, 0,
     "root\n  ping\n    beta\n      IP: 127.0.0.2\n      dropped: 0/0\n    alpha\n"},
};

TEST_F(ping_probe, ReportThatStopsEarlyAndItsSend)
{
	for (const early_stop_case &c : early_stop_cases) {
		SCOPED_TRACE(c.why);
		// Sets the fake's count of sends back to 0, as each case expects its own number and not a
		// running total.
		fake_oping_install();
		fake_oping.hosts = {
		    {.name = "beta", .address = "127.0.0.2"},
		    {.name = "alpha", .address = "127.0.0.3", .failing_info = c.failing_info},
		    {.name = "gamma", .address = "127.0.0.4"}};
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		if (c.existing)
			value_node_add(root, c.existing, nullptr);

		EXPECT_EQ(report_slot(root), c.result);
		EXPECT_EQ(fake_oping.sends, c.sends);
		EXPECT_EQ(report_text(root), c.report);
		value_node_del(root);
	}
}

/* Holds the fake's sends until release(); the end releases them and waits for the worker. */
class held_sends
{
      public:
	held_sends()
	{
		// The fake's send waits on the read end, and a byte written to the other end lets it go
		// on.
		EXPECT_EQ(pipe(fds_), 0);
		fake_oping.hold_send_fd = fds_[0];
	}
	// The order matters: the worker has to be released before it can be awaited, and the
	// descriptors may be closed only when it no longer reads from them. Tests check the held state
	// inside the object's scope and the finished send after it.
	~held_sends()
	{
		release();
		EXPECT_TRUE(worker_done());
		fake_oping.hold_send_fd = -1;
		close(fds_[0]);
		close(fds_[1]);
	}
	// A copy would write a second byte and close the same descriptors twice.
	held_sends(const held_sends &) = delete;
	held_sends &operator=(const held_sends &) = delete;

	void release()
	{
		// Only the first call writes, so the destructor may follow an explicit release without
		// leaving a spare byte in the pipe.
		if (!released_) {
			EXPECT_EQ(write(fds_[1], "x", 1), 1);
		}
		released_ = true;
	}

      private:
	int fds_[2] = {-1, -1};
	bool released_ = false;
};

/* Starts a slot whose report is due in 0.9 s and waits until its send runs in the worker. */
void start_slot_until_sending()
{
	const struct timespec deadline = vorn_deadline_after_us(900000);

	ping_start_slot(&deadline);
	// The start only hands the send over. Without this wait a test could poll or reset before the
	// worker has begun, and would not exercise a running send at all.
	EXPECT_TRUE(run_main_loop_until(fake_send_running, 5s));
}

/* Whether each host node under "ping" is marked late: "beta 1 alpha 0". */
std::string late_marks(struct value_node *root)
{
	std::string marks;
	struct value_node *host;

	// Needs a "ping" node under `root`, so it is only for a tree to which a slot has reported
	// hosts.
	llist_for_each_entry(host, &value_node_find(root, "ping")->children, list)
		marks +=
		    std::string(marks.empty() ? "" : " ") + host->name + (host->late ? " 1" : " 0");
	return marks;
}

TEST_F(ping_probe, ASendStillRunningAtTheNextSlotIsNotStartedAgainAndItsHostsShowLate)
{
	std::string out;

	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	ASSERT_EQ(run("ping alpha", out), CMD_STATUS_OK);
	struct value_node *first = value_node_add(nullptr, "root", nullptr);
	struct value_node *second = value_node_add(nullptr, "root", nullptr);
	{
		held_sends hold;

		start_slot_until_sending();
		// The readings were taken before the send began, so this report is on time although the
		// send is held.
		EXPECT_EQ(hwatch_ping_poll(first), 0);
		/* The next slot comes while the send still runs. */
		const struct timespec deadline = vorn_deadline_after_us(900000);
		// The worker still has the object, so this start can neither read new numbers nor send;
		// the poll after it falls back on the earlier readings.
		ping_start_slot(&deadline);
		EXPECT_EQ(hwatch_ping_poll(second), 2) << "both hosts shown late";

		/* The send runs in the worker, and the loop's reading and reports meanwhile touch
		 * nothing of liboping's. */
		EXPECT_NE(fake_oping.sender, std::this_thread::get_id());
		EXPECT_EQ(fake_oping.calls_during_send, std::vector<std::string>{});
	}
	// Counted after the scope has ended and the worker is back: the second start left no send
	// waiting to run later.
	EXPECT_EQ(fake_oping.sends, 1u);
	EXPECT_EQ(late_marks(first), "beta 0 alpha 0");
	EXPECT_EQ(late_marks(second), "beta 1 alpha 1");
	/* The late report shows the earlier readings, figures included. */
	EXPECT_EQ(report_text(second), report_text(first));
	EXPECT_EQ(report_samples(second), report_samples(first));
	value_node_del(first);
	value_node_del(second);

	/* Once the send has ended, the next slot sends again and is on time. */
	struct value_node *third = value_node_add(nullptr, "root", nullptr);
	EXPECT_EQ(report_slot(third), 0);
	EXPECT_EQ(fake_oping.sends, 2u);
	EXPECT_EQ(late_marks(third), "beta 0 alpha 0");
	value_node_del(third);
}

struct timeout_case {
	const char *why;
	long long deadline_us; /* from the slot's start */
	bool sent;
	double shortest, longest; /* the wait set for the replies */
};

// The lower limit of 0.85 allows 50 ms between computing the deadline and setting the timeout from
// what is left of the 0.9 s. With 5 s left the wait is cut to exactly 1.0.
const timeout_case timeout_cases[] = {
    {"the report's deadline ends the wait for the replies", 900000, true, 0.85, 0.9},
    {"liboping's own second when the deadline is further away", 5000000, true, 1.0, 1.0},
    {"a slot whose deadline has passed sends nothing", -1000, false, 0, 0},
};

TEST_F(ping_probe, TheWaitForRepliesEndsByTheDeadlineAndWithinASecond)
{
	std::string out;

	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	for (const timeout_case &c : timeout_cases) {
		SCOPED_TRACE(c.why);
		const unsigned sends_before = fake_oping.sends;
		const struct timespec deadline = vorn_deadline_after_us(c.deadline_us);
		// No real wait is negative, so a send that sets no timeout fails the lower limit instead
		// of passing on the previous case's value.
		fake_oping.timeout = -1;

		ping_start_slot(&deadline);
		ASSERT_TRUE(worker_done());
		// The fake is not reset between these cases, hence the difference and not the total.
		EXPECT_EQ(fake_oping.sends - sends_before, c.sent ? 1u : 0u);
		if (c.sent) {
			EXPECT_GE(fake_oping.timeout, c.shortest);
			EXPECT_LE(fake_oping.timeout, c.longest);
		}
	}
}

TEST_F(ping_probe, AResetWhileTheWorkerSendsDestroysItsObjectOnlyOnceItIsBack)
{
	std::string out;

	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	{
		held_sends hold;

		start_slot_until_sending();
		// The reset comes while the worker is using the object, so destroying it has to be put
		// off; only the end of the scope lets the worker hand it back.
		hwatch_ping_reset(g_oss);
		EXPECT_EQ(fake_oping.destroys, 0u);
		EXPECT_EQ(fake_oping.calls_during_send, std::vector<std::string>{});
	}
	EXPECT_EQ(fake_oping.destroys, 1u);
	/* The fresh object is the probe's: the next slot reads and sends nothing. */
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	EXPECT_EQ(report_slot(root), 0);
	EXPECT_EQ(report_text(root), "root\n");
	// Still 1: the slot ran on the fresh object and destroyed nothing more.
	EXPECT_EQ(fake_oping.destroys, 1u);
	value_node_del(root);
}

/* The figures of one slot. */
std::string slot_samples()
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	EXPECT_EQ(report_slot(root), 0);
	const std::string samples = report_samples(root);
	value_node_del(root);
	return samples;
}

TEST_F(ping_probe, ANewHostListKeepsTheHostsThatStayAndTheWorkerAddsTheNewOnes)
{
	std::string out;
	int result = -1;

	ASSERT_EQ(run("ping alpha", out), CMD_STATUS_OK);
	ASSERT_EQ(run("ping beta", out), CMD_STATUS_OK);
	ASSERT_EQ(run("ping gamma", out), CMD_STATUS_OK);
	reply_to_all(1.0);
	EXPECT_EQ(sample_value(slot_samples(), "hostwatch_ping_received_total{host=\"beta\"}"),
	          "1");

	// beta stays, alpha and gamma go, and delta is new and listed twice but must be added once.
	// The other two names make the fake's look-up or socket fail.
	const char *const hosts[] = {"beta", "delta", "vanishing", "no-socket", "delta"};
	hwatch_ping_replace_hosts(hosts, std::size(hosts));
	// The warnings come from the worker and go to stderr. report_slot() waits for it, so they are
	// all written before the capture ends.
	testing::internal::CaptureStderr();
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	EXPECT_EQ(report_slot(root), 0);
	const std::string err = testing::internal::GetCapturedStderr();

	/* The slot's report shows the host that stays as it was; the new ones are added after the
	 * reading, by the worker, which tells those it could not add. */
	EXPECT_EQ(report_text(root), "root\n  ping\n    beta\n      IP: 127.0.0.9\n"
	                             "      dropped: 0/1\n      latency: 1.0 ms\n");
	value_node_del(root);
	EXPECT_NE(fake_oping.adder, std::this_thread::get_id());
	EXPECT_EQ(err,
	          "Couldn't add pinger for vanishing: getaddrinfo: Temporary failure in name "
	          "resolution\n"
	          "Couldn't add pinger for no-socket: Operation not permitted\n"
	          "ICMP echo needs a raw socket: run hostwatch as root or grant it CAP_NET_RAW "
	          "(setcap cap_net_raw+ep on the hostwatch binary)\n");
	// The hosts that failed are left out, and delta appears once despite being listed twice.
	EXPECT_EQ(written_config(&result), "ping beta\nping delta\n");
	// The records of the removed hosts must be gone too, or a host added again later would resume
	// its old count.
	EXPECT_EQ(ping_replies_find(g_oss, "alpha"), nullptr);
	EXPECT_EQ(ping_replies_find(g_oss, "gamma"), nullptr);

	/* The host that stayed goes on counting; the new one starts from nothing. */
	reply_to_all(2.0);
	// One more request for all takes beta from 1 to 2 and delta from 0 to 1, in requests sent as
	// well as in replies.
	const std::string samples = slot_samples();
	EXPECT_EQ(sample_value(samples, "hostwatch_ping_received_total{host=\"beta\"}"), "2");
	EXPECT_EQ(sample_value(samples, "hostwatch_ping_received_total{host=\"delta\"}"), "1");
	EXPECT_EQ(sample_value(samples, "hostwatch_ping_sent_total{host=\"beta\"}"), "2");
	EXPECT_EQ(sample_value(samples, "hostwatch_ping_sent_total{host=\"delta\"}"), "1");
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
	// The writer keeps the order in which the hosts were added.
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
	// What was written before the unreadable name stays, gamma is not reached, and the result is 1
	// where a complete list gives 0.
	EXPECT_EQ(result, 1);
}

struct warning_case {
	const char *why;
	const char *line;
	const char *warning;
	bool unresolved; /* the start ends with the status of a name that may resolve later */
};

// beta is configured throughout, so every warning starts with [1]; a half-added no-socket still in
// the list would make it [2]. Only a temporary look-up failure sets `unresolved`, not an unknown
// name or a failing system call.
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
		// Cleared for each case, so that the true left by gw.offline cannot pass for the result of
		// gw.broken.
		g_oss->name_unresolved = false;
		EXPECT_EQ(run(c.line, out), CMD_STATUS_FAILED);
		EXPECT_EQ(out, c.warning);
		EXPECT_EQ(g_oss->name_unresolved, c.unresolved);
		EXPECT_EQ(written_config(&result), "ping beta\n");
	}
}

TEST_F(ping_probe, InteractiveTerminalGetsItsOwnLineEnd)
{
	// This terminal type ends its lines with \r\n, where the terminal of run() uses \n. No host is
	// configured, hence the count [0].
	shell_terminal terminal(VTY_TERM);

	EXPECT_EQ(terminal.run("no ping gamma"), CMD_STATUS_FAILED);
	EXPECT_EQ(terminal.printed(),
	          "[0] Couldn't remove gamma pinger: ping_host_remove: Host not found\r\n");
}

} // namespace
