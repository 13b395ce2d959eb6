/* Unit tests of the metrics endpoint's requests on canned heads: where a head ends, however it
 * comes, and the reply each head gets, byte for byte where it matters. */
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "http_request.h"

namespace
{

/* 2026-12-21 11:28:12 UTC, a Monday. */
constexpr time_t now = 1797852492;
// The Date field for `now`, with its CRLF, so that it can be joined between a status line and the
// fields after it. The two constants must change together, as replies are compared with this text
// byte for byte.
const std::string date = "Date: Mon, 21 Dec 2026 11:28:12 GMT\r\n";
// 20 bytes with the newline, which is the Content-Length expected below. It is shared so that a
// test can tell a reply that holds this very string from one that holds a copy.
const auto exposition = std::make_shared<const std::string>("hostwatch_load1 0.5\n");

// Runs each input twice, whole and as growing prefixes, since a head may arrive in pieces of any
// size and its end must not depend on how it was cut.
TEST(HeadEnd, TheBlankLineEndsTheHeadWithCrlfOrBareLf)
{
	const struct {
		const char *why;
		std::string data;
		// Bytes up to and including the blank line, or 0 while there is none. For the first case:
		// 16 for the request line, 9 for the Host line and 2 for the blank line make 27.
		size_t end;
	} cases[] = {
	    {"CRLF lines", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
	    {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", 24},
	    {"LF lines, CRLF blank line", "GET / HTTP/1.1\nHost: a\n\r\n", 25},
	    {"what follows the head is not its own", "GET / HTTP/1.0\r\n\r\nGET /", 18},
	    {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
	    {"the blank line's CR has come, not its LF", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
	    {"a CR alone is no line end", "GET / HTTP/1.1\r\r\r\r", 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(http_head_end(c.data, 0), c.end) << c.why;

		/* Byte by byte, each call taking up from the last, finds the same end. */
		size_t end = 0;
		// The second argument is the number of bytes that earlier calls have seen. Here just one
		// byte is new each time, so the function has to look back past that offset: at length 27
		// of the first case only the last LF is new, and the CRLF CR before it came in earlier
		// calls. The loop stops at the first end found, so bytes after the head are not fed.
		for (size_t len = 1; len <= c.data.size() && end == 0; len++)
			end = http_head_end(std::string_view(c.data).substr(0, len), len - 1);
		EXPECT_EQ(end, c.end) << c.why << ", byte by byte";
	}
}

/* The reply of a head: its status line, whether the connection ends, and its body. */
struct reply_case {
	const char *why;
	std::string head;
	// Without its CRLF, which the test adds so that a longer reason phrase does not match.
	const char *status_line;
	// Stands for two things that must agree: the reply's `close` flag and a "Connection: close"
	// field in its head.
	bool close;
	// The whole body, except for `html_start`, which is compared as a prefix only.
	std::string body;
};

const std::string host = "Host: h\r\n";
const std::string html_start = "<!DOCTYPE html>";
// Reads `exposition` while the globals are being initialised. That works because those of one
// source file are initialised in the order of their definitions, so this must stay below
// `exposition` and above `reply_cases`.
const std::string metrics = *exposition;

// Where a row ends the connection, the client asked for it, spoke HTTP/1.0 without keep-alive,
// announced a body, or sent a head that gets 400 or 505. A body is left unread, so its bytes would
// otherwise be taken for the next request. A plain 404 or 405 keeps the connection. The row with a
// NUL gives its length, 23 + 8 + 4 = 35, because a string built from the bare literal would stop
// at the NUL.
const reply_case reply_cases[] = {
    {"the metrics", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false, metrics},
    {"a query is no other path", "GET /metrics?x=1 HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
     false, metrics},
    {"HEAD: no body", "HEAD /metrics HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false, ""},
    {"the index page", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false, html_start},
    {"another path", "GET /x HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", false,
     "Not Found\n"},
    {"another path by HEAD: no body", "HEAD /metric HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 404 Not Found", false, ""},
    {"the absolute form", "GET http://h:9642/metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 200 OK", false, metrics},
    {"the absolute form without a path", "GET HTTP://h HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 200 OK", false, html_start},
    {"another method", "DELETE /metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 405 Method Not Allowed", false, "Method Not Allowed\n"},
    {"methods are case-sensitive", "get /metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 405 Method Not Allowed", false, "Method Not Allowed\n"},
    {"a body is not read: the connection ends",
     "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed", true, "Method Not Allowed\n"},
    {"a chunked body too",
     "GET /metrics HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK",
     true, metrics},
    {"an empty body is none", "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 00\r\n\r\n",
     "HTTP/1.1 200 OK", false, metrics},
    {"HTTP/1.1 asks to close", "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
     "HTTP/1.1 200 OK", true, metrics},
    {"Connection is a list of options, in any case",
     "GET /metrics HTTP/1.1\r\n" + host + "connection: keep-alive , CLOSE\r\n\r\n",
     "HTTP/1.1 200 OK", true, metrics},
    {"HTTP/1.0 needs no Host and closes", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true,
     metrics},
    {"HTTP/1.0 may keep the connection", "GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
     "HTTP/1.1 200 OK", false, metrics},
    {"a later 1.x is read as 1.1", "GET /metrics HTTP/1.2\r\n" + host + "\r\n", "HTTP/1.1 200 OK",
     false, metrics},
    {"bare LF line ends", "GET /metrics HTTP/1.1\nHost: h\n\n", "HTTP/1.1 200 OK", false, metrics},
    {"an empty line before the request line", "\r\nGET /metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 200 OK", false, metrics},
    {"fields are trimmed", "GET /metrics HTTP/1.1\r\nHost:\th \r\nAccept:*/*\r\n\r\n",
     "HTTP/1.1 200 OK", false, metrics},
    /* Malformed heads: 400, and the connection ends. */
    {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\nAccept: */*\r\n\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"two Host fields", "GET /metrics HTTP/1.1\r\n" + host + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"two blanks between words", "GET  /metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a blank after the version", "GET /metrics HTTP/1.1 \r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a version that is not HTTP/D.D", "GET /metrics HTTP/11\r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a method that is not a token", "G(T /metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a target that is no path", "GET metrics HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a control byte in the target", std::string("GET /a\x01 HTTP/1.1\r\n") + host + "\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a field without a colon", "GET /metrics HTTP/1.1\r\n" + host + "Accept\r\n\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a blank before the colon", "GET /metrics HTTP/1.1\r\n" + host + "Accept : */*\r\n\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a folded line", "GET /metrics HTTP/1.1\r\n" + host + "X: a\r\n b: c\r\n\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a CR inside a field", "GET /metrics HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n",
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a NUL inside a field", std::string("GET /metrics HTTP/1.1\r\nHost: h\0\r\n\r\n", 35),
     "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"a length that is no number",
     "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n", "HTTP/1.1 400 Bad Request",
     true, "Bad Request\n"},
    {"no request at all", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"only blank lines", "\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "Bad Request\n"},
    {"another major version", "GET /metrics HTTP/2.0\r\n" + host + "\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", true, "HTTP Version Not Supported\n"},
};

// Checks every row against the same rules, so a new row needs no code of its own unless its body,
// like the index page, is to be matched by its start.
TEST(Reply, EachHeadGetsItsStatusItsBodyAndItsEnd)
{
	for (const reply_case &c : reply_cases) {
		struct http_reply reply;

		http_reply_to(&reply, c.head, exposition, now);
		// Also fixes Date as the first field after the status line.
		EXPECT_TRUE(reply.head.starts_with(std::string(c.status_line) + "\r\n" + date))
		    << c.why << ":\n"
		    << reply.head;
		EXPECT_TRUE(reply.head.ends_with("\r\n\r\n")) << c.why;
		EXPECT_EQ(reply.close, c.close) << c.why;
		EXPECT_EQ(reply.head.find("Connection: close\r\n") != std::string::npos, c.close)
		    << c.why;
		// The prefix test alone would pass any body where "" is expected, so the sizes must match
		// too; only the index page is exempt.
		EXPECT_TRUE(std::string(reply.body).starts_with(c.body) &&
		            (c.body == html_start || reply.body.size() == c.body.size()))
		    << c.why << ": " << reply.body;
		/* HEAD leaves out the body of GET, not its fields: its length included. */
		if (c.head.starts_with("HEAD ")) {
			struct http_reply get;
			// Dropping the 5 characters of "HEAD " and putting "GET " in front gives the same
			// request by GET. The same `now` keeps the Date fields equal, so the heads can be
			// compared whole.
			http_reply_to(&get, "GET " + c.head.substr(5), exposition, now);
			EXPECT_EQ(reply.head, get.head) << c.why;
		}
		// Allow must be there with a 405 and absent from any other reply.
		EXPECT_EQ(reply.head.find("Allow: GET, HEAD\r\n") != std::string::npos,
		          std::string(c.status_line).ends_with("405 Method Not Allowed"))
		    << c.why;
	}
}

// One reply object serves three requests in turn, so this also shows that each call replaces what
// the last one left in it.
TEST(Reply, TheMetricsAreTheExpositionItselfWithItsType)
{
	struct http_reply reply;

	http_reply_to(&reply, "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", exposition, now);
	EXPECT_EQ(reply.head, "HTTP/1.1 200 OK\r\n" + date +
	                          "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
	                          "Content-Length: 20\r\n\r\n");
	/* The reply holds the exposition it sends: a newer one does not take it away. */
	EXPECT_EQ(reply.body.data(), exposition->data());
	// The check above compares addresses, not text: the body points into the shared string. The
	// reply therefore needs this reference of its own to keep those bytes alive while they are
	// sent.
	EXPECT_EQ(reply.exposition, exposition);

	http_reply_to(&reply, "HEAD /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
	              exposition, now);
	// Keeping an HTTP/1.0 connection open is stated in the reply, whereas the HTTP/1.1 reply above
	// has no Connection field. The length is still 20 though the body is empty.
	EXPECT_EQ(reply.head, "HTTP/1.1 200 OK\r\n" + date +
	                          "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
	                          "Content-Length: 20\r\nConnection: keep-alive\r\n\r\n");
	EXPECT_EQ(reply.body, "");

	http_reply_to(&reply, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", exposition, now);
	EXPECT_NE(reply.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
	EXPECT_NE(reply.body.find("<a href=\"/metrics\">"), std::string::npos);
	// The index page does not come from the exposition, so the reference held since the earlier
	// requests must be gone.
	EXPECT_EQ(reply.exposition, nullptr);
}

TEST(Reply, NoReportYetIsUnavailableAndATooLongHeadEndsTheConnection)
{
	struct http_reply reply;

	// A null exposition stands for no report so far. The request itself is well formed, so the
	// connection stays open and the client may ask again on it.
	http_reply_to(&reply, "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, now);
	EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply.head;
	EXPECT_FALSE(reply.close);
	EXPECT_EQ(reply.body, "Service Unavailable\n");

	// Takes no head and no exposition, as the answer depends on neither. It reuses the reply of
	// the 503, so `close` must turn from false to true and the old body must go.
	http_reply_too_large(&reply, now);
	EXPECT_EQ(reply.head, "HTTP/1.1 431 Request Header Fields Too Large\r\n" + date +
	                          "Content-Type: text/plain; charset=utf-8\r\n"
	                          "Content-Length: 32\r\nConnection: close\r\n\r\n");
	// 31 characters and the newline, the 32 of the Content-Length above.
	EXPECT_EQ(reply.body, "Request Header Fields Too Large\n");
	EXPECT_TRUE(reply.close);
}

} // namespace
