/* Fuzz target: the metrics endpoint's requests. The input is what a client sends, cut into
 * receives at each 0xFF byte; they fill a head buffer as a connection's reads do, and every head
 * that ends (or fills the buffer) gets its reply, what follows it staying for the next. Each reply
 * must be a whole response whose Content-Length is its body's (or GET's, for HEAD), and a head
 * found a receive at a time must end where a search of the whole buffer says. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http_request.h"

constexpr uint8_t RECEIVE_SEPARATOR = 0xFF;

static const auto exposition = std::make_shared<const std::string>("hostwatch_load1 0.5\n");

static void check_reply(const struct http_reply &reply)
{
	const std::string &head = reply.head;
	const size_t length = head.find("\r\nContent-Length: ");

	if (!head.starts_with("HTTP/1.1 ") || !head.ends_with("\r\n\r\n") ||
	    length == std::string::npos)
		abort();
	const size_t declared = strtoul(head.c_str() + length + 18, nullptr, 10);
	/* A reply to HEAD has no body but declares GET's. */
	if (!reply.body.empty() && declared != reply.body.size())
		abort();
	if (reply.close != (head.find("\r\nConnection: close\r\n") != std::string::npos))
		abort();
}

/* The connection's head buffer. */
struct connection {
	char buf[HTTP_HEAD_MAX];
	size_t len = 0;
	size_t searched = 0;
};

/* Replies to every whole head in the buffer, as the endpoint does after a read; false once a
 * reply ends the connection. */
static bool serve(struct connection *c)
{
	struct http_reply reply;

	for (;;) {
		const std::string_view held(c->buf, c->len);
		const size_t end = http_head_end(held, c->searched);

		if (end != http_head_end(held, 0) || end > c->len)
			abort();
		if (end == 0 && c->len < sizeof(c->buf)) {
			c->searched = c->len;
			return true;
		}
		if (end == 0) {
			http_reply_too_large(&reply, 0);
			check_reply(reply);
			return false;
		}
		http_reply_to(&reply, std::string_view(c->buf, end), exposition, 0);
		check_reply(reply);
		if (reply.close)
			return false;
		memmove(c->buf, c->buf + end, c->len - end);
		c->len -= end;
		c->searched = 0;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *const stop = data + size;
	struct connection c;

	while (data < stop) {
		const auto *cut = static_cast<const uint8_t *>(
		    memchr(data, RECEIVE_SEPARATOR, (size_t)(stop - data)));
		const uint8_t *const receive_end = cut ? cut : stop;

		/* A read takes at most the room left in the buffer. */
		while (data < receive_end) {
			const size_t room = sizeof(c.buf) - c.len;
			const size_t n = (size_t)(receive_end - data) < room
			                     ? (size_t)(receive_end - data)
			                     : room;

			memcpy(c.buf + c.len, data, n);
			c.len += n;
			data += n;
			if (!serve(&c))
				return 0;
		}
		data = cut ? cut + 1 : stop;
	}
	return 0;
}
