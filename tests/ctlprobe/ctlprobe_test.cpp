/* End-to-end tests of ctlprobe against the test peer: usage, the three modes, the port text and
 * every exit status. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "process.h"

namespace
{

// Compared with the whole of stdout, so any change to the program's usage text must be made here
// too.
const std::string usage = "Usage:\n"
                          "\tctlprobe HOST PORT get VARIABLE\n"
                          "\tctlprobe HOST PORT set VARIABLE VALUE\n"
                          "\tctlprobe HOST PORT monitor\n";

// Takes its arguments by value, because the program's path is inserted in front of them.
run_result ctlprobe(std::vector<std::string> args)
{
	args.insert(args.begin(), CTLPROBE_BIN);
	return run_program(args);
}

class ctlprobe_test : public testing::Test
{
      protected:
	std::string port() const { return std::to_string(peer.port()); }
	// `rest` brings its own newline: the tests compare stderr exactly, and may join several such
	// lines.
	std::string line(const std::string &rest) const
	{
		return "CTRL 127.0.0.1:" + port() + " error: " + rest;
	}
	// Each test gets a fixture of its own, so stored variables and the connection count start
	// afresh.
	ctrl_peer peer;
};

TEST_F(ctlprobe_test, TooFewArgumentsPrintUsageWithoutConnecting)
{
	for (const auto &args :
	     std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}, {"127.0.0.1", port()}}) {
		const run_result r = ctlprobe(args);
		EXPECT_TRUE(r.exited);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, usage);
		EXPECT_EQ(r.err, "");
	}
	/* A GET that is answered was accepted after any connection made before it. */
	peer.set("foo", "bar");
	EXPECT_EQ(ctlprobe({"127.0.0.1", port(), "get", "foo"}).out, "bar\n");
	EXPECT_EQ(peer.connections(), 1u) << "only the GET connected";
}

TEST_F(ctlprobe_test, IncompleteModesConnectFirst)
{
	// "Get" shows that modes are case-sensitive, "watch" is no mode at all, and the others lack a
	// variable or a value.
	const std::vector<std::vector<std::string>> cases = {
	    {"get"}, {"set", "foo"}, {"Get", "foo"}, {"watch"}, {"set"}};
	const std::string down = std::to_string(ctrl_unused_port());

	unsigned connections = 0;
	for (const auto &mode : cases) {
		std::vector<std::string> args = {"127.0.0.1", port()};
		args.insert(args.end(), mode.begin(), mode.end());
		const run_result r = ctlprobe(args);
		EXPECT_EQ(r.status, 2) << mode[0];
		EXPECT_EQ(r.out, usage) << mode[0];
		// The count runs on over the cases, so the n-th case waits for n connections. The run
		// against the unused port below does not add to it.
		EXPECT_TRUE(peer.wait_connections(++connections)) << mode[0] << " connected first";

		/* Against a peer that is down, the connect fails before the mode is looked at. */
		args[1] = down;
		const run_result d = ctlprobe(args);
		EXPECT_EQ(d.status, 1) << mode[0];
		EXPECT_EQ(d.out, "") << mode[0];
		EXPECT_EQ(d.err, "CTRL 127.0.0.1:" + down +
		                     " error: error connecting socket: Connection refused\n")
		    << mode[0];
	}
}

TEST_F(ctlprobe_test, GetPrintsTheValue)
{
	peer.set("foo", "bar");
	peer.set("empty", "");

	// Words after the variable are ignored; the request checked below does not contain them.
	run_result r = ctlprobe({"127.0.0.1", port(), "get", "foo", "ignored", "words"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "bar\n");
	EXPECT_EQ(r.err, "");
	// The length 00 0a is 10: the extension byte 00 and the 9 characters of "GET 0 foo", without
	// the two length bytes and the protocol byte ee. The size 13 is given because the text starts
	// with a NUL, at which a plain conversion would stop. The id is 0 as each run opens a new
	// handle.
	EXPECT_EQ(peer.received(), std::string("\x00\x0a\xee\x00GET 0 foo", 13));

	r = ctlprobe({"127.0.0.1", port(), "get", "empty"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "\n") << "a reply without a value prints an empty line";
}

TEST_F(ctlprobe_test, FailedGetExitsTwo)
{
	run_result r = ctlprobe({"127.0.0.1", port(), "get", "nope"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, line("GET(nope) results in 'ERROR 0 Command not found'\n"));

	// The first request of a run has id 0, so a reply with id 9 does not answer it even though the
	// variable is right.
	peer.push_plan({ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 9 nope x"))});
	r = ctlprobe({"127.0.0.1", port(), "get", "nope"});
	EXPECT_EQ(r.status, 2) << "a reply to another request";
	EXPECT_EQ(r.err, line("reply to GET 0 nope names id 9 nope\n"));

	// The peer reads the request and sends nothing, so the receive runs into its time-out; -110 is
	// -ETIMEDOUT on Linux.
	peer.push_plan({ctrl_read()});
	r = ctlprobe({"127.0.0.1", port(), "get", "nope"});
	EXPECT_EQ(r.status, 2) << "no reply within the time-out";
	EXPECT_EQ(r.err, line("read(): -110\n"));
}

TEST_F(ctlprobe_test, SetExitsZeroWhenConfirmedAndOneOtherwise)
{
	run_result r = ctlprobe({"127.0.0.1", port(), "set", "foo", "42"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(peer.get("foo"), "42");
	EXPECT_EQ(peer.requests().back(), "SET 0 foo 42");

	// The reply is split at blanks, so of the value "a b" only "a" is read back, which differs
	// from what was sent.
	r = ctlprobe({"127.0.0.1", port(), "set", "foo", "a b"});
	EXPECT_EQ(r.status, 1) << "the confirmation of a value with a blank never matches";
	EXPECT_EQ(r.err, line("reply to SET 0 foo a b names id 0 foo a\n"));

	// A text that is no SET_REPLY yields no fields, and the client then prints it whole.
	peer.push_plan({ctrl_read(), ctrl_send(ctrl_frame("ERROR 0 Value failed verification."))});
	r = ctlprobe({"127.0.0.1", port(), "set", "foo", "x"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, line("SET(foo=x) results in 'ERROR 0 Value failed verification.'\n"));
}

TEST_F(ctlprobe_test, PortIsReadLikeAtoiAndCutTo16Bits)
{
	peer.set("foo", "reached");
	const unsigned p = peer.port();
	// With a peer on port 40000, say, the first row passes 105536 and the second 236608; both
	// leave 40000 in the low 16 bits.
	const struct {
		std::string text;
		const char *why;
	} rows[] = {
	    {std::to_string(65536 + p), "the low 16 bits are the port"},
	    {std::to_string(3 * 65536 + p), "any multiple of 65536 is dropped"},
	    {"  +" + std::to_string(p), "leading blanks and a sign are allowed"},
	    {std::to_string(p) + "xyz", "the first non-digit ends the number"},
	};

	for (const auto &r : rows) {
		const run_result res = ctlprobe({"127.0.0.1", r.text, "get", "foo"});
		EXPECT_EQ(res.status, 0) << r.why << ": " << res.err;
		EXPECT_EQ(res.out, "reached\n") << r.why;
	}

	const run_result res = ctlprobe({"127.0.0.1", "abc", "get", "foo"});
	EXPECT_EQ(res.status, 1) << "no digits give port 0, where nothing listens";
	// Only the start of the line is checked: it shows that the port became 0, whatever reason
	// follows.
	EXPECT_NE(res.err.find("CTRL 127.0.0.1:0 error: "), std::string::npos) << res.err;
}

TEST_F(ctlprobe_test, MonitorPrintsEveryTextAsItArrives)
{
	/* Texts back to back; a non-CTRL message is reported and skipped; a pause longer than the
	 * 1000 ms time-out does not end the loop; the close does, with status 1. */
	peer.push_plan({ctrl_send(ctrl_frame("first")), ctrl_send(ctrl_frame(" second\n")),
	                ctrl_send(ipa_frame(0x12, "x")),
	                ctrl_sleep(std::chrono::milliseconds(1500)), ctrl_send(ctrl_frame("third")),
	                ctrl_close()});
	// Started as a child instead of run to its end, so that its output can be read while it is
	// still running.
	child_process child({CTLPROBE_BIN, "127.0.0.1", port(), "monitor"});

	// The texts are printed as they are, with no separator: the only newline here is the one that
	// the second text carries. The peer's pause comes after them, so output held back until exit
	// would not be seen in time.
	EXPECT_EQ(child.wait_stdout("first second\n"), "first second\n")
	    << "each text is on stdout while the program still runs";
	const run_result r = child.wait();
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "first second\nthird");
	// The dump shows the whole skipped message: length 00 01, protocol 12 and 78 for "x". The
	// close then ends the next header read with no bytes. No time-out line stands between the two,
	// so the pause went unreported.
	EXPECT_EQ(r.err,
	          line("unknown IPA message 00 01 12 78 \n") + line("short read (header)\n"));
}

} // namespace
