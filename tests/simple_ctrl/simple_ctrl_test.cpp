/* Tests of the CTRL client against the scriptable test peer, its blocking calls and its steps in
 * the main loop: the bytes on the wire, the id sequence, reply parsing, every error line, messages
 * in pieces and peers that stall. */
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "ctrl_peer.h"
#include "main_loop.h"
#include "process.h"
#include "simple_ctrl.h"
#include "talloc_test.h"
#include "vorn/msgb.h"
#include "vorn/ratelimit.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

using steady = std::chrono::steady_clock;

/* One peer and a talloc context that must be empty when the test ends. */
class simple_ctrl_test : public talloc_context_test
{
      protected:
	struct simple_ctrl_handle *open(uint32_t timeout_ms = 1000)
	{
		// The handle hangs under ctx, so a test that forgets to close it leaves ctx non-empty and
		// fails at the end.
		return simple_ctrl_open(ctx, "127.0.0.1", peer.port(), timeout_ms);
	}
	/* "CTRL 127.0.0.1:<port> error: " + rest. */
	std::string line(const std::string &rest) const
	{
		return "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: " + rest;
	}
	/* GET of `var` on a fresh handle; the value ("(null)" for none) and what went to stderr. */
	std::pair<std::string, std::string> get_once(const char *var, uint32_t timeout_ms = 1000)
	{
		struct simple_ctrl_handle *sch = open(timeout_ms);
		EXPECT_NE(sch, nullptr);
		if (!sch)
			return {};
		// The capture starts after the open, so the returned text holds what the GET and nothing
		// before it wrote.
		CaptureStderr();
		char *value = simple_ctrl_get(sch, var);
		std::string err = GetCapturedStderr();
		std::string shown = value ? value : "(null)";
		// The value belongs to the caller and comes from malloc, not talloc, hence free(); the
		// talloc checks in these tests would not notice if it leaked.
		free(value);
		simple_ctrl_close(sch);
		return {shown, err};
	}
	/* A handle whose steps the main loop drives; each step that ends counts in steps_ended. */
	struct simple_ctrl_handle *start_open(struct vorn_ratelimit *limit = nullptr)
	{
		// The lambda captures nothing, so that it converts to a plain C function pointer; the
		// counter reaches it through the data pointer. The counter is a fixture member and so
		// outlives the handles of a test.
		return simple_ctrl_start_open(
		    ctx, "127.0.0.1", peer.port(), 1000, limit,
		    [](void *data) { ++*static_cast<unsigned *>(data); }, &steps_ended);
	}
	/* Runs the main loop until the handle's step has ended, which it must have told once; the
	 * handle is out of the loop then. */
	void finish(struct simple_ctrl_handle *sch)
	{
		// Call this once for each step started, while that step is still running. The counter is
		// shared by the handles of the fixture, so another handle's step that ends during the wait
		// also breaks the +1 check. After a step that had already ended the count would not move,
		// and the check would fail as well.
		const unsigned before = steps_ended;
		ASSERT_TRUE(run_main_loop_until([sch] { return !simple_ctrl_busy(sch); }, 5s));
		EXPECT_EQ(steps_ended, before + 1);
		EXPECT_FALSE(vorn_fd_is_registered(&sch->loop_fd));
		EXPECT_FALSE(vorn_timer_pending(&sch->step_timer));
	}
	/* The same GET in steps on a fresh handle, as the probe makes it: how it ended, the value
	 * and what went to stderr. */
	std::tuple<enum simple_ctrl_get_result, std::string, std::string>
	get_steps_once(const char *var)
	{
		struct simple_ctrl_handle *sch = start_open();
		EXPECT_NE(sch, nullptr);
		if (!sch)
			return {};
		// The connect is a step of its own and must have ended before a GET can start; the second
		// finish() waits for the GET.
		finish(sch);
		CaptureStderr();
		EXPECT_EQ(simple_ctrl_start_get(sch, var), 0);
		finish(sch);
		char *value;
		// The reply is fetched before the capture is read, because an error line may come from the
		// step or from the parsing of its reply. value starts uninitialised and is read whatever
		// the result, so simple_ctrl_get_reply() has to set it on failure too, to null.
		const enum simple_ctrl_get_result result = simple_ctrl_get_reply(sch, var, &value);
		std::string err = GetCapturedStderr();
		std::string shown = value ? value : "(null)";
		free(value);
		simple_ctrl_close(sch);
		return {result, shown, err};
	}

	ctrl_peer peer;
	// Ended steps of every handle made by start_open(), connects included; it is not reset within
	// a test, so compare differences.
	unsigned steps_ended = 0;
};

/* The bytes a CTRL message carries on the wire. */
std::string wire(const std::string &text)
{
	return ctrl_frame(text);
}

TEST_F(simple_ctrl_test, OpenMakesAHandleUnderTheContext)
{
	// A time-out other than the fixture's default of 1000 shows that the argument reaches the
	// handle.
	struct simple_ctrl_handle *sch = open(1234);

	ASSERT_NE(sch, nullptr);
	EXPECT_STREQ(talloc_get_name(sch), "struct simple_ctrl_handle");
	EXPECT_EQ(talloc_parent(sch), ctx);
	EXPECT_EQ(sch->next_id, 0u);
	EXPECT_EQ(sch->timeout_ms, 1234u);
	EXPECT_STREQ(sch->cfg.name, "simple-ctrl");
	EXPECT_STREQ(sch->cfg.remote_host, "127.0.0.1");
	EXPECT_EQ(sch->cfg.remote_port, peer.port());
	// The handle keeps a copy of the host text as its own child, so the caller's string need not
	// live on and freeing the handle frees the copy.
	EXPECT_EQ(talloc_parent(sch->cfg.remote_host), sch);
	EXPECT_EQ(fcntl(sch->fd, F_GETFL) & O_NONBLOCK, 0) << "the socket is blocking once open";
	simple_ctrl_set_timeout(sch, 0);
	EXPECT_EQ(sch->timeout_ms, 0u);
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, RequestsAreFramedExactlyAndShareOneIdCounter)
{
	peer.set("foo", "1");
	peer.set("bar", "2");
	struct simple_ctrl_handle *sch = open();
	ASSERT_NE(sch, nullptr);

	char *v = simple_ctrl_get(sch, "foo");
	EXPECT_STREQ(v, "1");
	free(v);
	// The header is a 16-bit big-endian length, the protocol byte 0xee and the extension byte
	// 0x00. The length counts the extension byte and the text: 1 + 9 = 10 = 0x0a. The explicit 13
	// (4 + 9) is needed because the literal holds NUL bytes, which would end it early.
	EXPECT_EQ(peer.received(), std::string("\x00\x0a\xee\x00GET 0 foo", 13));

	EXPECT_EQ(simple_ctrl_set(sch, "bar", "42"), 0);
	EXPECT_EQ(peer.get("bar"), "42");
	/* A name too long for the 512-byte request uses up its id and sends nothing. */
	const std::string too_long(600, 'x');
	CaptureStderr();
	EXPECT_EQ(simple_ctrl_get(sch, too_long.c_str()), nullptr);
	EXPECT_EQ(simple_ctrl_set(sch, too_long.c_str(), "v"), -1);
	EXPECT_EQ(GetCapturedStderr(), "") << "a request that does not fit fails silently";
	v = simple_ctrl_get(sch, "bar");
	EXPECT_STREQ(v, "42");
	free(v);
	// Ids 0 and 1 went to the first GET and SET, 2 and 3 to the two requests that did not fit, and
	// 4 to the last GET. The peer therefore sees a gap in the ids, which is no sign of a lost
	// request.
	EXPECT_EQ(sch->next_id, 5u);

	EXPECT_EQ(peer.requests(),
	          (std::vector<std::string>{"GET 0 foo", "SET 1 bar 42", "GET 4 bar"}));
	EXPECT_EQ(peer.received(), wire("GET 0 foo") + wire("SET 1 bar 42") + wire("GET 4 bar"));
	simple_ctrl_close(sch);
}

// A fresh handle sends id 0, so a reply must name id 0 and foo to give a value. ERROR stands for a
// refusal of this very request; FAILED covers replies that do not belong to it or cannot be read,
// where request and reply may be out of step. The id must be compared without wrapping: 4294967296
// is 2^32 and would become 0 in 32 bits. In the last row "ERROR 0 " takes 8 bytes, which leaves
// 248 of the 256 quoted ones for the x.
TEST_F(simple_ctrl_test, GetReplyParsing)
{
	constexpr auto VALUE = SIMPLE_CTRL_GET_VALUE, ERROR = SIMPLE_CTRL_GET_ERROR,
	               FAILED = SIMPLE_CTRL_GET_FAILED;
	const struct {
		std::string reply; /* text the peer sends back to "GET 0 foo" */
		const char *value; /* "(null)" for a failed GET */
		std::string err;   /* after "CTRL host:port error: ", or "" for none */
		enum simple_ctrl_get_result result;
		const char *why;
	} rows[] = {
	    {"GET_REPLY 0 foo bar", "bar", "", VALUE, "plain answer"},
	    {"GET_REPLY 0 foo", "", "", VALUE, "a missing value is the empty text"},
	    {"GET_REPLY 0 foo a b", "a", "", VALUE, "words after the value are ignored"},
	    {"GET_REPLY  0\t foo \n bar", "bar", "", VALUE,
	     "a blank matches any run of white space"},
	    {"GET_REPLY0 foo bar", "bar", "", VALUE, "a blank also matches no white space"},
	    {"GET_REPLY 1 foo bar", "(null)", "reply to GET 0 foo names id 1 foo\n", FAILED,
	     "another id is told"},
	    {"GET_REPLY 0 fo bar", "(null)", "reply to GET 0 foo names id 0 fo\n", FAILED,
	     "another variable is told"},
	    {"GET_REPLY 0 FOO bar", "(null)", "reply to GET 0 foo names id 0 FOO\n", FAILED,
	     "variables compare case-sensitively"},
	    {"GET_REPLY 7 y\x1b[2J\xff\rCTRL 10.9.9.9:4249 error: forged", "(null)",
	     "reply to GET 0 foo names id 7 y\\x1b[2J\\xff\n", FAILED,
	     "the reply's variable is quoted escaped"},
	    {"ERROR 0 bad\nCTRL 10.9.9.9:4249 error: forged\r\x1b[2J\n<0>boom", "(null)",
	     "GET(foo) results in 'ERROR 0 bad\\x0aCTRL 10.9.9.9:4249 error: "
	     "forged\\x0d\\x1b[2J\\x0a<0>boom'\n",
	     ERROR, "a quoted reply stays on its one line"},
	    {"GET_REPLY 0", "(null)", "GET(foo) results in 'GET_REPLY 0'\n", FAILED, "no variable"},
	    {"GET_REPLY x foo bar", "(null)", "GET(foo) results in 'GET_REPLY x foo bar'\n", FAILED,
	     "no id"},
	    {"ERROR 0 Command not found", "(null)",
	     "GET(foo) results in 'ERROR 0 Command not found'\n", ERROR,
	     "the peer's ERROR to this request fails the variable alone"},
	    {"ERROR 0", "(null)", "GET(foo) results in 'ERROR 0'\n", ERROR,
	     "an ERROR needs no reason"},
	    {"ERROR \t00\tbusy", "(null)",
	     "GET(foo) results in 'ERROR \\x09"
	     "00\\x09"
	     "busy'\n",
	     ERROR, "white space around the id, and the id as a number"},
	    {"ERROR 1 Command not found", "(null)",
	     "GET(foo) results in 'ERROR 1 Command not found'\n", FAILED,
	     "an ERROR to another request is out of step"},
	    {"ERROR 4294967296 x", "(null)", "GET(foo) results in 'ERROR 4294967296 x'\n", FAILED,
	     "an id beyond 32 bits is no id 0"},
	    {"ERROR 0x", "(null)", "GET(foo) results in 'ERROR 0x'\n", FAILED,
	     "the id ends at white space"},
	    {"ERROR +0 x", "(null)", "GET(foo) results in 'ERROR +0 x'\n", FAILED,
	     "the id has no sign"},
	    {"ERROR0 x", "(null)", "GET(foo) results in 'ERROR0 x'\n", FAILED,
	     "white space after the keyword"},
	    {"ERROR", "(null)", "GET(foo) results in 'ERROR'\n", FAILED, "no id"},
	    {"ERRORS 0 x", "(null)", "GET(foo) results in 'ERRORS 0 x'\n", FAILED,
	     "another keyword"},
	    {"error 0 x", "(null)", "GET(foo) results in 'error 0 x'\n", FAILED,
	     "the keyword is case-sensitive"},
	    {"get_reply 0 foo bar", "(null)", "GET(foo) results in 'get_reply 0 foo bar'\n", FAILED,
	     "the keyword is case-sensitive"},
	    {"SET_REPLY 0 foo bar", "(null)", "GET(foo) results in 'SET_REPLY 0 foo bar'\n", FAILED,
	     "a SET reply is no GET reply"},
	    {"", "(null)", "GET(foo) results in ''\n", FAILED, "empty text"},
	    {"ERROR 0 " + std::string(1000, 'x'), "(null)",
	     "GET(foo) results in 'ERROR 0 " + std::string(248, 'x') + "'\n", ERROR,
	     "a long reply is quoted in its first 256 bytes: a log line stays small"},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.why);
		// Rows without an error must stay empty here; line("") would still add the "CTRL ...
		// error: " prefix.
		const std::string err = r.err.empty() ? "" : line(r.err);
		/* The blocking GET and the GET in steps, each on a connection of its own. */
		for (int i = 0; i < 2; i++)
			peer.push_plan({ctrl_read(), ctrl_send(ctrl_frame(r.reply))});
		// The two plans are used up in the order of the connections, first by this GET and then by
		// the one in steps. Both start at id 0, so the same reply text and the same expected line
		// fit both.
		const auto [value, blocking_err] = get_once("foo");
		EXPECT_EQ(value, r.value);
		EXPECT_EQ(blocking_err, err);
		const auto [result, step_value, step_err] = get_steps_once("foo");
		EXPECT_EQ(result, r.result);
		EXPECT_EQ(step_value, r.value);
		EXPECT_EQ(step_err, err);
	}
}

// A SET succeeds when the reply repeats the id, the variable and the value. A reply that parses
// but differs is told as "names id ..."; one that does not parse is quoted whole.
TEST_F(simple_ctrl_test, SetReplyParsing)
{
	const struct {
		const char *reply; /* text the peer sends back to "SET 0 foo bar" */
		int result;
		const char *err;
		const char *why;
	} rows[] = {
	    {"SET_REPLY 0 foo bar", 0, "", "confirmed"},
	    {"SET_REPLY 0 foo bar extra", 0, "", "words after the value are ignored"},
	    {"SET_REPLY 0 foo baz", -1, "reply to SET 0 foo bar names id 0 foo baz\n",
	     "another value is told"},
	    {"SET_REPLY 0 fob bar", -1, "reply to SET 0 foo bar names id 0 fob bar\n",
	     "another variable is told"},
	    {"SET_REPLY 3 foo bar", -1, "reply to SET 0 foo bar names id 3 foo bar\n",
	     "another id is told"},
	    {"SET_REPLY 0 foo", -1, "SET(foo=bar) results in 'SET_REPLY 0 foo'\n",
	     "a SET reply needs its value"},
	    {"GET_REPLY 0 foo bar", -1, "SET(foo=bar) results in 'GET_REPLY 0 foo bar'\n",
	     "a GET reply is no SET reply"},
	};

	for (const auto &r : rows) {
		peer.push_plan({ctrl_read(), ctrl_send(ctrl_frame(r.reply))});
		// A new handle for each row restarts the ids at 0, which the replies in the table rely on.
		struct simple_ctrl_handle *sch = open();
		ASSERT_NE(sch, nullptr);
		CaptureStderr();
		EXPECT_EQ(simple_ctrl_set(sch, "foo", "bar"), r.result) << r.why;
		EXPECT_EQ(GetCapturedStderr(), *r.err ? line(r.err) : "") << r.why;
		simple_ctrl_close(sch);
	}
}

TEST_F(simple_ctrl_test, SetOfAValueWithABlankNeverSucceeds)
{
	struct simple_ctrl_handle *sch = open();
	ASSERT_NE(sch, nullptr);

	CaptureStderr();
	// The request carries "a b" whole, but the value read back from the reply ends at the blank,
	// so "a" is compared with "a b". A result of -1 therefore does not prove that the peer kept
	// its old value.
	EXPECT_EQ(simple_ctrl_set(sch, "foo", "a b"), -1);
	EXPECT_EQ(GetCapturedStderr(), line("reply to SET 0 foo a b names id 0 foo a\n"));
	EXPECT_EQ(peer.get("foo"), "a b") << "the peer took it; only the confirmation differs";
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, ReceiveSkipsMessagesThatAreNotCtrl)
{
	/* Each skipped message is reported with the hex dump of its header and payload. */
	const std::string skipped[] = {
	    ipa_frame(0x12, "xyz"),                   /* another protocol */
	    ipa_frame(0xEE, ""),                      /* no extension byte */
	    ipa_frame(0xEE, std::string("\x01z", 2)), /* another extension */
	};
	// Filled in the order in which the messages are sent, since the captured text is compared as a
	// whole.
	std::string expected_err;
	std::vector<ctrl_step> plan = {ctrl_send(ctrl_frame("TRAP 0 a b"))};
	for (const auto &s : skipped) {
		// Sixteen bytes are enough for the longest of the three, 3 header bytes and "xyz". The
		// expected dump comes from msgb_hexdump() itself, so the test does not depend on its
		// layout.
		struct msgb *m = msgb_alloc(16, "test");
		memcpy(msgb_put(m, (uint16_t)s.size()), s.data(), s.size());
		expected_err += line(std::string("unknown IPA message ") + msgb_hexdump(m) + "\n");
		msgb_free(m);
		plan.push_back(ctrl_send(s));
	}
	// An empty text still has its extension byte, unlike the second skipped message, and that byte
	// makes it a CTRL message.
	plan.push_back(ctrl_send(ctrl_frame("")));
	plan.push_back(ctrl_close());
	peer.push_plan(plan);
	struct simple_ctrl_handle *sch = open();
	ASSERT_NE(sch, nullptr);

	CaptureStderr();
	struct msgb *msg = simple_ctrl_receive(sch);
	ASSERT_NE(msg, nullptr);
	EXPECT_STREQ((const char *)msg->body_mark, "TRAP 0 a b");
	// The length is 0x0b = 11: the extension byte and the ten characters of "TRAP 0 a b".
	// header_mark points at all four header bytes and body_mark at the text behind them, ended by
	// a NUL.
	EXPECT_EQ(std::string((const char *)msg->header_mark, 4),
	          std::string("\x00\x0b\xee\x00", 4));
	EXPECT_STREQ(talloc_get_name(msg), "CTRL Rx");
	msgb_free(msg);
	// Nothing is told yet: the first call returns with its own message and leaves the foreign ones
	// behind it to the next call, which skips all three in one go.
	EXPECT_EQ(GetCapturedStderr(), "");

	CaptureStderr();
	msg = simple_ctrl_receive(sch);
	ASSERT_NE(msg, nullptr);
	EXPECT_STREQ((const char *)msg->body_mark, "") << "an empty CTRL text is a message";
	msgb_free(msg);
	EXPECT_EQ(GetCapturedStderr(), expected_err);

	CaptureStderr();
	// The peer has closed, so the end of the stream at a message boundary is reported as a short
	// header too.
	EXPECT_EQ(simple_ctrl_receive(sch), nullptr);
	EXPECT_EQ(GetCapturedStderr(), line("short read (header)\n"));
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, StepsOfSeveralHandlesRunSideBySideInTheMainLoop)
{
	/* The first connection never answers, the second does. */
	peer.set("foo", "2");
	// The stalling plan goes to the connection made first. Each connect is finished before the
	// next starts, so that is h[0]; h[1] gets the peer's default behaviour and its answer "2".
	peer.push_plan({ctrl_stall()});
	struct simple_ctrl_handle *h[2];
	for (auto &sch : h) {
		sch = start_open();
		ASSERT_NE(sch, nullptr);
		EXPECT_EQ(sch->step, SIMPLE_CTRL_CONNECTING);
		EXPECT_TRUE(vorn_fd_is_registered(&sch->loop_fd));
		EXPECT_EQ(sch->loop_fd.when, VORN_FD_WRITE) << "a connect waits for writing";
		EXPECT_TRUE(vorn_timer_pending(&sch->step_timer));
		finish(sch);
		EXPECT_EQ(sch->step, SIMPLE_CTRL_IDLE);
		EXPECT_EQ(fcntl(sch->fd, F_GETFL) & O_NONBLOCK, 0);
	}
	// A connect can end on the client's side before the peer has accepted it, so the peer's count
	// is waited for.
	ASSERT_TRUE(peer.wait_connections(2));

	CaptureStderr();
	for (auto *sch : h)
		ASSERT_EQ(simple_ctrl_start_get(sch, "foo"), 0);
	// The answered handle is finished first. finish() allows exactly one ended step, so this also
	// shows that the stalled handle neither blocks the loop nor ends along with the other.
	finish(h[1]);
	EXPECT_TRUE(simple_ctrl_busy(h[0])) << "the silent peer's time is not up yet";
	EXPECT_EQ(h[0]->loop_fd.when, VORN_FD_READ) << "the request is sent, the reply awaited";
	char *v;
	EXPECT_EQ(simple_ctrl_get_reply(h[1], "foo", &v), SIMPLE_CTRL_GET_VALUE);
	EXPECT_STREQ(v, "2");
	free(v);
	EXPECT_EQ(GetCapturedStderr(), "");

	CaptureStderr();
	const auto start = steady::now();
	finish(h[0]);
	// The time-out is 1000 ms. The clock starts after h[1] has its answer, so the 500 ms bound
	// leaves half a second for that part.
	EXPECT_GT(steady::now() - start, 500ms) << "the time-out counts from the request";
	EXPECT_EQ(h[0]->step, SIMPLE_CTRL_FAILED);
	EXPECT_EQ(simple_ctrl_get_reply(h[0], "foo", &v), SIMPLE_CTRL_GET_FAILED);
	EXPECT_EQ(v, nullptr);
	// -110 is -ETIMEDOUT on Linux.
	EXPECT_EQ(GetCapturedStderr(), line("read(): -110\n"));
	for (auto *sch : h)
		simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, FreeingAHandleMidStepTakesItOutOfTheLoop)
{
	/* Freed while connecting, while sending a request and while waiting for its reply. */
	const unsigned before = open_descriptors();
	for (int step = 0; step < 3; step++) {
		SCOPED_TRACE(step);
		struct simple_ctrl_handle *sch = start_open();
		ASSERT_NE(sch, nullptr);
		if (step > 0) {
			finish(sch);
			// The loop does not run between this start and the free in round 1, so the request is
			// still waiting to be sent; round 2 goes on until the reply is awaited.
			ASSERT_EQ(simple_ctrl_start_get(sch, "foo"), 0);
		}
		if (step > 1) {
			ASSERT_TRUE(run_main_loop_until(
			    [sch] { return sch->step == SIMPLE_CTRL_RECEIVING; }, 5s));
		}
		ASSERT_TRUE(simple_ctrl_busy(sch));
		// Freeing a handle must not report its step as ended: the owner would get a callback for a
		// handle that is going away.
		const unsigned ended = steps_ended;
		talloc_free(sch);
		EXPECT_EQ(vorn_timers_next_ms(), -1) << "no timer of the handle is left";
		// The peer's end of the connection is a descriptor of this process as well, so the count
		// is compared after the peer has finished with it.
		ASSERT_TRUE(peer.wait_finished(step + 1)) << "the peer sees the connection end";
		EXPECT_EQ(open_descriptors(), before);
		/* A descriptor or timer left in the loop would now be run on freed memory. */
		EXPECT_FALSE(run_main_loop_until([] { return false; }, 50ms));
		EXPECT_EQ(steps_ended, ended);
	}
}

TEST_F(simple_ctrl_test, ErrorLinesGoThroughTheHandlesLimit)
{
	/* Twenty skipped messages: the first ten are written, the rest counted. */
	std::string foreign;
	for (int i = 0; i < 20; i++)
		foreign += ipa_frame(0x12, "x");
	peer.set("foo", "1");
	peer.push_plan({ctrl_read(), ctrl_send(foreign + ctrl_frame("GET_REPLY 0 foo 1"))});
	// The limit belongs to the caller: it is allocated under ctx, not under the handle, and is
	// freed after the handle that writes through it.
	struct vorn_ratelimit *limit = vorn_ratelimit_alloc(ctx, "peer", stderr);
	ASSERT_NE(limit, nullptr);
	struct simple_ctrl_handle *sch = start_open(limit);
	ASSERT_NE(sch, nullptr);
	// The refused start uses up no id: the planned reply names id 0 and is accepted for the GET
	// started after the connect.
	EXPECT_EQ(simple_ctrl_start_get(sch, "foo"), -1) << "not before the connect has ended";
	finish(sch);

	CaptureStderr();
	ASSERT_EQ(simple_ctrl_start_get(sch, "foo"), 0);
	finish(sch);
	char *v;
	EXPECT_EQ(simple_ctrl_get_reply(sch, "foo", &v), SIMPLE_CTRL_GET_VALUE);
	EXPECT_STREQ(v, "1");
	free(v);
	const std::string err = GetCapturedStderr();
	// The dump reads length 00 01, protocol 12 and the payload 78, which is 'x'. Ten newlines in
	// all mean that no other line, such as a summary of the suppressed ones, was written.
	EXPECT_EQ(count_of(err, line("unknown IPA message 00 01 12 78 \n")), 10u) << err;
	EXPECT_EQ(count_of(err, "\n"), 10u) << err;
	EXPECT_EQ(limit->suppressed, 10u);
	simple_ctrl_close(sch);
	talloc_free(limit);
}

TEST_F(simple_ctrl_test, MismatchedRepliesAreToldThroughTheHandlesLimit)
{
	/* Twelve GETs within a second, each answered for another request. */
	std::vector<ctrl_step> plan;
	// Each reply waits for its request, so none is already there when the next GET starts. The
	// twelve GETs share one connection: a reply that names another request fails its GET but
	// leaves the handle usable.
	for (int i = 0; i < 12; i++) {
		plan.push_back(ctrl_read());
		plan.push_back(ctrl_send(ctrl_frame("GET_REPLY 7 y 1")));
	}
	peer.push_plan(plan);
	struct vorn_ratelimit *limit = vorn_ratelimit_alloc(ctx, "peer", stderr);
	ASSERT_NE(limit, nullptr);
	struct simple_ctrl_handle *sch = start_open(limit);
	ASSERT_NE(sch, nullptr);
	finish(sch);

	CaptureStderr();
	std::string expected;
	for (unsigned id = 0; id < 12; id++) {
		ASSERT_EQ(simple_ctrl_start_get(sch, "x"), 0);
		finish(sch);
		char *v;
		EXPECT_EQ(simple_ctrl_get_reply(sch, "x", &v), SIMPLE_CTRL_GET_FAILED);
		EXPECT_EQ(v, nullptr);
		// Ids 0 to 9 are written, 10 and 11 are counted, hence the 2 below. Request 7 fails like
		// the others although its id matches, because the reply names y and not x.
		if (id < 10)
			expected +=
			    line("reply to GET " + std::to_string(id) + " x names id 7 y\n");
	}
	EXPECT_EQ(GetCapturedStderr(), expected);
	EXPECT_EQ(limit->suppressed, 2u);
	simple_ctrl_close(sch);
	talloc_free(limit);
}

TEST_F(simple_ctrl_test, MessagesInPiecesAreReadWhole)
{
	peer.set("foo", "a-value-in-one-byte-pieces");
	// The first reply comes byte by byte, the second in pairs, with 10 ms between pieces. The
	// reply has 4 header bytes and 42 of text, so 46 pieces take about 450 ms, well within the
	// 2000 ms of the handle.
	peer.push_plan({ctrl_answer(0ms, 1, 10ms), ctrl_answer(0ms, 2, 10ms)});
	struct simple_ctrl_handle *sch = open(2000);
	ASSERT_NE(sch, nullptr);

	CaptureStderr();
	for (int i = 0; i < 2; i++) {
		char *v = simple_ctrl_get(sch, "foo");
		EXPECT_STREQ(v, "a-value-in-one-byte-pieces") << i;
		free(v);
	}
	EXPECT_EQ(GetCapturedStderr(), "");
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, BrokenAndStalledRepliesFailWithinTheTimeout)
{
	const std::string header_of_10 = std::string("\x00\x0a\xee", 3);
	/* Every piece of the payload comes within the time-out, the whole of it does not. */
	std::vector<ctrl_step> trickle = {ctrl_read(),
	                                  ctrl_send(header_of_10 + std::string(1, '\0'))};
	// The header announces 10 bytes: the extension byte, already sent, and these nine characters.
	// At 100 ms apiece they need 900 ms, so no single gap reaches the 300 ms time-out but their
	// sum does. A time-out restarted at every piece would let this reply through.
	for (char c : std::string("GET_REPLY")) {
		trickle.push_back(ctrl_sleep(100ms));
		trickle.push_back(ctrl_send(std::string(1, c)));
	}
	// A payload cut short gives the same line whether the peer closed or stalled, while a header
	// tells the two apart. In the two rows with a length that is too large no payload follows, so
	// the refusal has to come from the length alone.
	const struct {
		std::vector<ctrl_step> plan;
		const char *err;
		const char *why;
	} rows[] = {
	    {{ctrl_read()}, "read(): -110\n", "silent peer"},
	    {{ctrl_answer(2s)}, "read(): -110\n", "answer later than the time-out"},
	    {{ctrl_read(), ctrl_close()}, "short read (header)\n", "closed before the reply"},
	    {{ctrl_read(), ctrl_send("\x00\x0a"), ctrl_close()},
	     "short read (header)\n",
	     "closed inside the header"},
	    {{ctrl_read(), ctrl_send("\x00\x0a"), ctrl_stall()},
	     "read(): -110\n",
	     "stalled inside the header"},
	    {{ctrl_read(), ctrl_send(header_of_10 + std::string("\0GET", 4)), ctrl_close()},
	     "short read (payload)\n",
	     "closed inside the payload"},
	    {{ctrl_read(), ctrl_send(header_of_10 + std::string("\0GET", 4)), ctrl_stall()},
	     "short read (payload)\n",
	     "stalled inside the payload"},
	    {{ctrl_read(), ctrl_send(header_of_10), ctrl_stall()},
	     "short read (payload)\n",
	     "stalled before the payload"},
	    {{ctrl_answer(0ms, 1, 1s)}, "read(): -110\n", "header arrives in pieces too slowly"},
	    {trickle, "short read (payload)\n", "payload arrives in pieces too slowly"},
	    {{ctrl_read(), ctrl_send("\xff\xff\xee"), ctrl_stall()},
	     "message too long (65535 bytes)\n",
	     "announced length beyond the buffer"},
	    {{ctrl_read(), ctrl_send("\xff\xfc\xee"), ctrl_stall()},
	     "message too long (65532 bytes)\n",
	     "first length beyond the buffer"},
	};

	for (const auto &r : rows) {
		peer.push_plan(r.plan);
		const auto start = steady::now();
		const auto [value, err] = get_once("foo", 300);
		// The open and the close are timed as well. The bound of 1500 ms leaves room for a loaded
		// machine and is still below the 2 s after which the late answer would come.
		const auto took = steady::now() - start;
		EXPECT_EQ(value, "(null)") << r.why;
		EXPECT_EQ(err, line(r.err)) << r.why;
		EXPECT_LT(took, 1500ms) << r.why << ": a wait outlived the 300 ms time-out";
	}
}

TEST_F(simple_ctrl_test, LargestMessageThatFitsIsAccepted)
{
	/* 65531 payload bytes: the extension byte and the text. */
	const std::string value(65531 - 1 - strlen("GET_REPLY 0 foo "), 'v');
	peer.push_plan({ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 0 foo " + value))});

	const auto [got, err] = get_once("foo");
	EXPECT_EQ(got, value);
	EXPECT_EQ(err, "");
}

TEST_F(simple_ctrl_test, LateReplyIsTakenForTheNextRequestAndRefused)
{
	peer.set("foo", "1");
	peer.push_plan({ctrl_answer(600ms)});
	struct simple_ctrl_handle *sch = open(300);
	ASSERT_NE(sch, nullptr);

	CaptureStderr();
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	EXPECT_EQ(GetCapturedStderr(), line("read(): -110\n"));
	// The answer to request 0 is due 600 ms after that request, and 300 ms of that have passed;
	// the longer time-out lets the second GET still be waiting when it comes.
	simple_ctrl_set_timeout(sch, 2000);
	/* The reply to request 0 arrives while request 1 waits. */
	CaptureStderr();
	// Both requests name foo, so the id alone shows that the reply is stale. Without that check an
	// old value would pass for a new one.
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	EXPECT_EQ(GetCapturedStderr(), line("reply to GET 1 foo names id 0 foo\n"));
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, TimeoutZeroWaitsWithoutLimit)
{
	peer.set("foo", "patience");
	peer.push_plan({ctrl_answer(1200ms)});

	// The answer takes longer than the fixture's default second, so 0 is taken neither as "expire
	// at once" nor as "use the default".
	const auto [value, err] = get_once("foo", 0);
	EXPECT_EQ(value, "patience");
	EXPECT_EQ(err, "");
}

TEST_F(simple_ctrl_test, WriteToAClosedPeerFailsWithoutSigpipe)
{
	peer.push_plan({ctrl_close()});
	struct simple_ctrl_handle *sch = open();
	ASSERT_NE(sch, nullptr);
	// The peer must have closed before the first request goes out, or that request could still be
	// taken in the normal way.
	ASSERT_TRUE(peer.wait_finished(1));

	/* The first request only makes the peer's side reset the connection. */
	CaptureStderr();
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	const std::string first = GetCapturedStderr();
	// The outcome depends on timing: the read may meet the orderly end of the stream, or the reset
	// that the request provoked.
	EXPECT_TRUE(first == line("short read (header)\n") || first == line("read(): -1\n"))
	    << first;
	/* Whichever of these two gets the reset, the other writes to a dead connection, which
	 * without care would raise SIGPIPE and end this test program. */
	CaptureStderr();
	EXPECT_EQ(simple_ctrl_set(sch, "foo", "1"), -1);
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	EXPECT_EQ(GetCapturedStderr(), line("write(): -1\n") + line("write(): -1\n"));
	simple_ctrl_close(sch);
}

TEST_F(simple_ctrl_test, OpenFailures)
{
	const uint16_t down = ctrl_unused_port();
	const std::string down_peer = "CTRL 127.0.0.1:" + std::to_string(down) + " error: ";

	CaptureStderr();
	EXPECT_EQ(simple_ctrl_open(ctx, "127.0.0.1", down, 1000), nullptr);
	EXPECT_EQ(GetCapturedStderr(), down_peer + "error connecting socket: Connection refused\n")
	    << "a refused connection is a failed open";

	/* No descriptor left for the socket (the capture takes its descriptor first). */
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	CaptureStderr();
	// dup() returns the lowest free number. With the soft limit set to that number, the next
	// descriptor is refused with EMFILE while those already open keep working.
	const int next_fd = dup(0);
	close(next_fd);
	struct rlimit tight = saved;
	tight.rlim_cur = (rlim_t)next_fd;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
	struct simple_ctrl_handle *sch = simple_ctrl_open(ctx, "127.0.0.1", down, 1000);
	// The limit is restored before the capture is read and the results are checked, as these may
	// need a descriptor themselves. The hard limit was left alone, so the soft one may be raised
	// again.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	const std::string err = GetCapturedStderr();
	EXPECT_EQ(sch, nullptr);
	EXPECT_EQ(err, down_peer + "connecting socket: " + strerror(EMFILE) + "\n");
}

TEST_F(simple_ctrl_test, ConnectThatNeverCompletesTimesOut)
{
	/* A listener that never accepts: once its queue is full, the kernel drops further SYNs. */
	uint16_t port = 0;
	const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof(sin)), 0);
	ASSERT_EQ(listen(lfd, 0), 0);
	// The port was bound as 0, so the kernel chose one, which is read back here.
	ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
	port = ntohs(sin.sin_port);

	std::vector<struct simple_ctrl_handle *> queued;
	std::string err;
	// How many connections the queue takes is up to the kernel, so opens are repeated until one
	// fails, at most eight times. The loop ends at the first error, which is why a single line is
	// expected.
	for (int i = 0; i < 8 && err.empty(); i++) {
		CaptureStderr();
		struct simple_ctrl_handle *sch = simple_ctrl_open(ctx, "127.0.0.1", port, 300);
		err = GetCapturedStderr();
		if (sch)
			queued.push_back(sch);
	}
	EXPECT_EQ(err,
	          "CTRL 127.0.0.1:" + std::to_string(port) + " error: timeout during connect\n");
	for (auto *sch : queued)
		simple_ctrl_close(sch);
	close(lfd);
}

TEST_F(simple_ctrl_test, DescriptorsAbove1023Work)
{
	struct rlimit saved, wide;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	// The soft limit cannot be raised beyond the hard one, and the test needs numbers up to 1100
	// with some to spare.
	if (saved.rlim_max < 1200)
		GTEST_SKIP() << "hard descriptor limit below 1200";
	wide = saved;
	wide.rlim_cur = 1200;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
	std::vector<int> filler;
	// The low numbers are used up so that the handle's socket lands above 1023. An fd_set of
	// select() ends there (FD_SETSIZE is 1024), so a client that waited with select() would write
	// beyond the set.
	for (int fd = dup(0); fd >= 0; fd = dup(0)) {
		filler.push_back(fd);
		if (fd >= 1100)
			break;
	}

	peer.set("foo", "high");
	struct simple_ctrl_handle *sch = open();
	ASSERT_NE(sch, nullptr);
	EXPECT_GT(sch->fd, 1023);
	char *v = simple_ctrl_get(sch, "foo");
	EXPECT_STREQ(v, "high");
	free(v);
	simple_ctrl_close(sch);

	for (int fd : filler)
		close(fd);
	// The limit holds for the whole process and would otherwise carry over into the tests that
	// follow.
	setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(simple_ctrl_test, ErrorsLeaveNothingUnderTheHandle)
{
	/* A reply behind a skipped message, then an unparsable one, then a silent peer. */
	peer.set("foo", "1");
	peer.push_plan({ctrl_read(),
	                ctrl_send(ipa_frame(0x12, "x") + ctrl_frame("GET_REPLY 0 foo 1")),
	                ctrl_read(), ctrl_send(ctrl_frame("junk")), ctrl_read()});
	struct simple_ctrl_handle *sch = open(200);
	ASSERT_NE(sch, nullptr);
	// The baseline is taken once the handle is open, so that it includes what the handle keeps for
	// its whole life.
	const size_t blocks = talloc_total_blocks(sch);

	CaptureStderr();
	char *v = simple_ctrl_get(sch, "foo");
	EXPECT_STREQ(v, "1");
	free(v);
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	EXPECT_EQ(simple_ctrl_get(sch, "foo"), nullptr);
	// One line each for the skipped message, the reply "junk" and the time-out after 200 ms. The
	// equal block count below then shows that received messages are freed on the good path and on
	// the failing ones.
	EXPECT_EQ(count_of(GetCapturedStderr(), " error: "), 3u);
	EXPECT_EQ(talloc_total_blocks(sch), blocks);
	simple_ctrl_close(sch);
}

} // namespace
