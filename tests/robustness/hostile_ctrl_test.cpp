/* End-to-end tests of the monitor against hostile CTRL peers: whatever a peer does, every slot
 * has its report (a peer is never waited for past the report's deadline), the failure is named
 * on stderr, and the variable comes back once the peer behaves. */
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "loopback.h"
#include "process.h"
#include "report_rhythm.h"
#include "report_slots.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace
{

/* Connections that get the hostile plan before the peer behaves. */
constexpr unsigned HOSTILE_CONNECTIONS = 2;
/* A CTRL peer never holds a report: one in every one-second slot, with room for a loaded
 * machine. */
constexpr std::chrono::milliseconds CTRL_REPORT_PERIOD_BOUND = 1200ms;

struct hostile_ctrl_case {
	const char *name;
	std::vector<ctrl_step> plan; /* what the peer does on each hostile connection */
	const char *error;           /* the error line after "CTRL 127.0.0.1:PORT error: " */
};

/* Non-CTRL messages, one every 200 ms for three seconds: each alone comes within the time-out. */
std::vector<ctrl_step> dripping_foreign_messages()
{
	std::vector<ctrl_step> plan = {ctrl_read()};

	for (int i = 0; i < 15; i++) {
		plan.push_back(ctrl_send(ipa_frame(0x12, "noise")));
		plan.push_back(ctrl_sleep(200ms));
	}
	plan.push_back(ctrl_close());
	return plan;
}

const std::string reply = ctrl_frame("GET_REPLY 0 x 1");

const hostile_ctrl_case cases[] = {
    /* The length no receive buffer holds, then nothing: refused at once. */
    {"Announces65535AndStalls",
     {ctrl_read(), ctrl_send("\xff\xff\xee" + reply.substr(3, 6)), ctrl_stall()},
     "message too long (65535 bytes)\n"},
    /* A length that fits, then nothing: the payload wait ends with the time-out. */
    {"Announces65000AndStalls",
     {ctrl_read(), ctrl_send("\xfd\xe8\xee" + reply.substr(3, 6)), ctrl_stall()},
     "short read (payload)\n"},
    /* Text that is no IPA framing: its first bytes are read as a length of 26725. */
    {"SendsGarbage",
     {ctrl_read(), ctrl_send("hello, this is no IPA\r\n\x01\x02\xff"), ctrl_stall()},
     "short read (payload)\n"},
    /* Skipping foreign messages must not stretch the wait for the reply without end. */
    {"DripsForeignMessages", dripping_foreign_messages(), "read(): -110\n"},
    {"ClosesMidPayload",
     {ctrl_read(), ctrl_send(reply.substr(0, reply.size() - 3)), ctrl_close()},
     "short read (payload)\n"},
    {"AnswersAfterTheTimeout", {ctrl_answer(1500ms)}, "read(): -110\n"},
    {"AcceptsAndNeverReads", {ctrl_stall()}, "read(): -110\n"},
};

/* Test names and failure messages show the row's name, not its bytes. */
void PrintTo(const hostile_ctrl_case &c, std::ostream *os)
{
	*os << c.name;
}

class hostile_ctrl : public testing::TestWithParam<hostile_ctrl_case>
{
};

TEST_P(hostile_ctrl, ReportsKeepComingAndTheVariableComesBack)
{
	const hostile_ctrl_case &c = GetParam();
	ctrl_peer peer;
	peer.set("x", "1");
	for (unsigned i = 0; i < HOSTILE_CONNECTIONS; i++)
		peer.push_plan(c.plan);
	temp_dir dir;
	const std::string cfg = "no sysinfo\nctrl-client gw 127.0.0.1 " +
	                        std::to_string(peer.port()) + "\n get-variable x\nfile f " +
	                        dir.write("f", "ok\n") + "\n";
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});
	const std::string pending = "root\n  gw: <PENDING>\n  file\n    f: ok\n";
	const std::string without_x = "root\n  gw\n  file\n    f: ok\n";
	const std::string with_x = "root\n  gw\n    x: 1\n  file\n    f: ok\n";

	/* Two reports with the variable back show that it stays back. */
	follow_reports(
	    hw, HOSTILE_CONNECTIONS + 5,
	    [&](const std::string &out) { return count_of(out, with_x) >= 2; },
	    CTRL_REPORT_PERIOD_BOUND);
	/* The next report begins: the last one followed is complete. */
	const unsigned followed = count_of(hw.out(), "root\n");
	ASSERT_GT(count_of(hw.wait_stdout("root\n", followed + 1, 2 * CTRL_REPORT_PERIOD_BOUND),
	                   "root\n"),
	          followed)
	    << hw.err();

	/* The client is pending until its first connection has failed; a connection that fails
	 * at once costs one report without the variable, one that fails at the time-out (a
	 * second, the interval) costs two, in which the client is late. */
	const std::vector<std::string> reports = complete_reports(hw.out());
	const std::vector<unsigned> runs = report_phases(reports, {pending, without_x, with_x});
	EXPECT_EQ(runs[0] + runs[1] + runs[2], reports.size()) << hw.out();
	EXPECT_LE(runs[0], 2u) << hw.out();
	EXPECT_GE(runs[0] + runs[1], HOSTILE_CONNECTIONS) << hw.out();
	EXPECT_LE(runs[0] + runs[1], 2 * HOSTILE_CONNECTIONS) << hw.out();
	EXPECT_GE(runs[2], 2u) << hw.out();
	const std::string prefix = "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: ";
	EXPECT_EQ(count_of(hw.err(), prefix + c.error), HOSTILE_CONNECTIONS) << hw.err();
	/* Nothing but this client's error lines. */
	EXPECT_EQ(count_of(hw.err(), "\n"), count_of(hw.err(), "\n" + prefix) + 1) << hw.err();
	EXPECT_EQ(hw.err().rfind(prefix, 0), 0u) << hw.err();
	EXPECT_EQ(peer.connections(), HOSTILE_CONNECTIONS + 1);
}

INSTANTIATE_TEST_SUITE_P(peers, hostile_ctrl, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<hostile_ctrl_case> &info) {
	                         return std::string(info.param.name);
                         });

/* A listener on 127.0.0.1 that never accepts, its queue filled: the kernel drops further SYNs, so
 * connects to it time out. */
class full_listener
{
      public:
	full_listener()
	{
		struct sockaddr_in sin = {};

		EXPECT_NE(server_.port, 0) << "bind";
		EXPECT_TRUE(server_.listen(0));
		sin.sin_family = AF_INET;
		sin.sin_port = htons(server_.port);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		/* Connect until one connect no longer completes. */
		for (bool completed = true; completed && queued_.size() < 8;) {
			unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
			connect(c.get(), (struct sockaddr *)&sin, sizeof(sin));
			struct pollfd pfd = {c.get(), POLLOUT, 0};
			completed = poll(&pfd, 1, 200) == 1;
			queued_.push_back(std::move(c));
		}
	}
	uint16_t port() const { return server_.port; }

      private:
	loopback_server server_;
	std::vector<unique_fd> queued_;
};

/* Reads `count` reports of a monitor (-F json, interval 1) whose CTRL clients' chains end at
 * their time-out of a second: every slot has its report, whose root is `settled` from the third
 * on (before, a client may still be pending). The reports read. */
std::vector<slot_report> follow_settled_slots(child_process &hw, unsigned count,
                                              const std::string &settled)
{
	std::vector<slot_report> reports;

	follow_slots(hw, reports, count, 1s);
	EXPECT_EQ(reports.size(), count);
	expect_report_every_slot(reports, 1s);
	for (size_t k = 2; k < reports.size(); k++)
		EXPECT_NE(reports[k].line.find(",\"root\":" + settled), std::string::npos)
		    << k << ": " << reports[k].line;
	return reports;
}

/* Twenty-one slots of the monitor on `cfg`, settled as above: the chain of each client begins
 * every other slot (the next slot comes while it runs), and each time-out writes its client's
 * line of `errors`, nothing else. */
void expect_every_slot_despite_timeouts(const std::string &cfg, const std::string &settled,
                                        const std::vector<std::string> &errors)
{
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg), "-F", "json"});
	const size_t reports = follow_settled_slots(hw, 21, settled).size();

	hw.drain();
	size_t lines = 0;
	for (const std::string &error : errors) {
		const unsigned told = count_of(hw.err(), error);
		EXPECT_GE(told, reports / 2 - 1) << error << hw.err();
		EXPECT_LE(told, reports / 2 + 1) << error << hw.err();
		lines += told;
	}
	EXPECT_EQ(count_of(hw.err(), "\n"), lines) << hw.err();
}

TEST(hostile_ctrl_peers, TenConnectsThatTimeOutLeaveEverySlotItsReport)
{
	std::vector<std::unique_ptr<full_listener>> peers;
	std::string cfg = "no sysinfo\n", settled = "{";
	std::vector<std::string> errors;
	for (int i = 0; i < 10; i++) {
		peers.push_back(std::make_unique<full_listener>());
		const std::string name = "gw" + std::to_string(i);
		cfg += "ctrl-client " + name + " 127.0.0.1 " +
		       std::to_string(peers.back()->port()) + "\n get-variable x\n";
		settled += (i ? ",\"" : "\"") + name + "\":{}";
		errors.push_back("CTRL 127.0.0.1:" + std::to_string(peers.back()->port()) +
		                 " error: timeout during connect\n");
	}
	expect_every_slot_despite_timeouts(cfg, settled + "}", errors);
}

TEST(hostile_ctrl_peers, SilentPeerLeavesEverySlotItsReport)
{
	ctrl_peer peer;
	peer.set_default_plan({ctrl_read(), ctrl_stall()});
	const std::string cfg = "no sysinfo\nctrl-client gw 127.0.0.1 " +
	                        std::to_string(peer.port()) + "\n get-variable x\n";

	expect_every_slot_despite_timeouts(
	    cfg, "{\"gw\":{}}",
	    {"CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: read(): -110\n"});
	EXPECT_GE(peer.connections(), 10u) << "a new connection after each time-out";
	EXPECT_LE(peer.connections(), 11u);
}

TEST(hostile_ctrl_peers, TenPeersAnsweringAnotherRequestAreToldOncePerCycle)
{
	std::vector<std::unique_ptr<ctrl_peer>> peers;
	std::string cfg = "no sysinfo\n", report = "root\n";
	for (int i = 0; i < 10; i++) {
		peers.push_back(std::make_unique<ctrl_peer>());
		peers.back()->set_default_plan(
		    {ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 7 y 1"))});
		const std::string name = "gw" + std::to_string(i);
		cfg += "ctrl-client " + name + " 127.0.0.1 " +
		       std::to_string(peers.back()->port()) + "\n get-variable x\n";
		report += "  " + name + "\n";
	}
	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});
	const std::string told = " error: reply to GET 0 x names id 7 y\n";

	EXPECT_EQ(follow_reports(
	              hw, 4, [](const std::string &) { return false; }, CTRL_REPORT_PERIOD_BOUND),
	          4u);
	const std::vector<std::string> reports = complete_reports(hw.out());
	ASSERT_EQ(reports.size(), 3u) << hw.out();
	for (const std::string &r : reports)
		EXPECT_EQ(r, report);
	/* Each connection is dropped after its one refused reply: one line per peer and cycle,
	 * within the peer's limit; the fourth cycle's are on their way. */
	for (const auto &peer : peers) {
		const unsigned lines =
		    count_of(hw.err(), "CTRL 127.0.0.1:" + std::to_string(peer->port()) + told);
		EXPECT_GE(lines, 3u) << hw.err();
		EXPECT_LE(lines, 4u) << hw.err();
		EXPECT_GE(peer->connections(), 3u);
	}
	EXPECT_EQ(count_of(hw.err(), "\n"), count_of(hw.err(), told)) << hw.err();
}

/* Replies that try to write log lines of their own: a line feed before a line in another peer's
 * name, a carriage return and terminal sequences to hide what came before, a journal priority
 * prefix, bytes that are no UTF-8. */
TEST(hostile_ctrl_peers, ForgedLinesInRepliesStayEscapedOnTheirPeersErrorLine)
{
	ctrl_peer forger, renamer;
	/* The forger answers every request so: the first on a connection is a well-framed ERROR,
	 * which keeps the connection, the next one names another request's id and ends it. */
	std::vector<ctrl_step> forging;
	for (int i = 0; i < 10; i++) {
		forging.push_back(ctrl_read());
		forging.push_back(ctrl_send(
		    ctrl_frame("ERROR 0 bad\nCTRL 10.9.9.9:4249 error: forged\r\x1b[2J\n<0>boom")));
	}
	forger.set_default_plan(forging);
	renamer.set_default_plan(
	    {ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 0 x\x1b]0;owned\x07\xfe 1"))});
	temp_dir dir;
	const std::string cfg = "no sysinfo\nctrl-client a 127.0.0.1 " +
	                        std::to_string(forger.port()) + "\n get-variable x\n" +
	                        "ctrl-client b 127.0.0.1 " + std::to_string(renamer.port()) +
	                        "\n get-variable x\n";
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});
	const std::string forged_line =
	    "CTRL 127.0.0.1:" + std::to_string(forger.port()) +
	    " error: GET(x) results in 'ERROR 0 bad\\x0aCTRL 10.9.9.9:4249 error: "
	    "forged\\x0d\\x1b[2J\\x0a<0>boom'\n";
	const std::string renamed_line =
	    "CTRL 127.0.0.1:" + std::to_string(renamer.port()) +
	    " error: reply to GET 0 x names id 0 x\\x1b]0;owned\\x07\\xfe\n";

	follow_reports(
	    hw, 4,
	    [&](const std::string &) {
		    return hw.drain(), count_of(hw.err(), forged_line) >= 2 &&
		                           count_of(hw.err(), renamed_line) >= 2;
	    },
	    CTRL_REPORT_PERIOD_BOUND);
	EXPECT_GE(count_of(hw.err(), forged_line), 2u) << hw.err();
	EXPECT_GE(count_of(hw.err(), renamed_line), 2u) << hw.err();
	/* Every line is one of the two; the last may still be on its way. */
	const std::string complete = hw.err().substr(0, hw.err().rfind('\n') + 1);
	EXPECT_EQ(count_of(complete, "\n"),
	          count_of(complete, forged_line) + count_of(complete, renamed_line))
	    << hw.err();
}

/* What a flooding peer writes on standard error at most: the first burst of lines and a few more
 * lines (a summary, the first line of another kind of failure). */
constexpr size_t FLOOD_STDERR_BOUND = 2048;

TEST(hostile_ctrl_peers, FloodOfForeignMessagesHoldsNeitherTheCycleNorTheLog)
{
	/* 10 MB of 4-byte messages that are not CTRL on every connection, as fast as it can. */
	std::string flood;
	for (int i = 0; i < 2500000; i++)
		flood += ipa_frame(0x12, "x");
	ctrl_peer peer;
	peer.set_default_plan({ctrl_read(), ctrl_send(flood), ctrl_close()});
	temp_dir dir;
	const std::string cfg = "no sysinfo\nctrl-client gw 127.0.0.1 " +
	                        std::to_string(peer.port()) + "\n get-variable x\nfile f " +
	                        dir.write("f", "ok\n") + "\n";
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg), "-F", "json"});
	const std::string peer_text = "127.0.0.1:" + std::to_string(peer.port());
	const std::string summary = " messages from " + peer_text + " suppressed\n";

	/* Reading the flood never holds the loop past a report's deadline; the summary comes once
	 * the flood has gone on for ten seconds. */
	follow_settled_slots(hw, 13, "{\"gw\":{},\"file\":{\"f\":\"ok\"}}");
	ASSERT_EQ(count_of(hw.wait_stderr(summary, 1, 5s), summary), 1u) << hw.err();
	const std::string prefix = "CTRL " + peer_text + " error: ";
	EXPECT_EQ(count_of(hw.err(), prefix + "unknown IPA message 00 01 12 78 \n"), 10u)
	    << hw.err();
	EXPECT_EQ(count_of(hw.err(), prefix + "read(): -110\n"), 1u) << hw.err();
	EXPECT_EQ(count_of(hw.err(), summary), 1u) << hw.err();
	EXPECT_LE(hw.err().size(), FLOOD_STDERR_BOUND) << hw.err();
	EXPECT_GE(peer.connections(), 4u) << "every cycle floods a new connection";
}

} // namespace
