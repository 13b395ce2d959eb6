/* Fuzz target: the name-answer path. The runtime library's resolver looks a name up as the main
 * loop runs it (a c-ares channel on the system's configuration, its sockets and timer in the
 * loop), and the input is the name server's answer. The target is that name server, in the same
 * loop, on UDP and TCP port 53 of 127.0.0.1 in a network namespace of its own, under a private
 * /etc whose resolver asks only there. Every query gets the input as its answer with the query's
 * id put in; over TCP, which c-ares falls back to for a truncated answer, as one framed message,
 * after which the connection is closed.
 *
 * The input's first byte says what the rest is and how the look-up ends. Bit 0 clear: the whole
 * answer from its header on; set: the header's flags and its answer, authority and additional
 * counts (8 bytes), which the query's own question follows, then the rest of the input as the
 * records, so that mutations reach c-ares' record parser rather than stop at its question check.
 * Bit 1 set: the look-up runs to its end, c-ares' short time-out included, and must call back;
 * clear: a look-up whose answers were all dropped is ended by freeing the resolver once nothing
 * moves. The callback must run once, from the main loop, with an address that an answer holds or
 * with a reason; afterwards no descriptor, timer or talloc block of the look-up is left. */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <talloc.h>

#include "fuzz_support.h"
#include "private_etc.h"
#include "vorn/resolve.h"
#include "vorn/select.h"
#include "vorn/timer.h"

constexpr char LOOKUP_NAME[] = "vpnhost.example";
/* The input's first byte. */
constexpr uint8_t OWN_QUESTION = 0x01;
constexpr uint8_t RUN_TO_THE_END = 0x02;
constexpr size_t DNS_HEADER_LEN = 12;
/* Of the header, what the input gives with OWN_QUESTION: the flags and the answer, authority
 * and additional counts. */
constexpr size_t HEADER_GIVEN = 8;
/* c-ares' time-out for a look-up run to its end, and for one that is dropped: that one never
 * runs out while the target answers. */
constexpr int SHORT_TIMEOUT_MS = 5;
constexpr int LONG_TIMEOUT_MS = 10000;
/* A look-up run to its end that has not called back by then never will. */
constexpr int GIVE_UP_S = 2;
/* Queries answered per input (c-ares asks again for each search domain and over TCP); later
 * ones are dropped. */
constexpr int MAX_QUERIES = 16;
/* TCP connections open at once; c-ares has one per server. */
constexpr int MAX_TCP_PEERS = 4;

/* What the look-up's callback was given. */
struct outcome {
	int calls;
	bool inside_lookup; /* the callback must not run from vorn_resolver_lookup */
	bool called_inside;
	std::string addr;
	std::string error;
};

/* A TCP connection from c-ares and the query it has sent so far; free while ofd.fd is -1. */
struct tcp_peer {
	struct vorn_fd ofd;
	std::string received;
};

/* The name server, whose descriptors stay in the main loop between inputs. */
static struct name_server {
	const uint8_t *data; /* the input */
	size_t size;
	std::string sent; /* every answer of this input, for the address check */
	int answered;
	struct vorn_fd udp;
	struct vorn_fd tcp_listen;
	struct tcp_peer peers[MAX_TCP_PEERS];
} ns;

static size_t talloc_mark;

static void note_outcome(void *data, const char *addr, const char *error)
{
	auto *o = static_cast<struct outcome *>(data);

	o->calls++;
	o->called_inside |= o->inside_lookup;
	o->addr = addr ? addr : "";
	o->error = error ? error : "";
}

static int bound_socket(int type)
{
	struct sockaddr_in sin = {};
	const int one = 1;
	const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

	sin.sin_family = AF_INET;
	sin.sin_port = htons(53);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0 ||
	    (type == SOCK_STREAM && listen(fd, MAX_TCP_PEERS) < 0)) {
		perror("name server socket on 127.0.0.1:53");
		abort();
	}
	return fd;
}

/* The end of the query's question (name, type, class), or 0 when it has none. */
static size_t question_end(const std::string &query)
{
	size_t at = DNS_HEADER_LEN;

	while (at < query.size() && query[at] != 0)
		at += 1 + static_cast<unsigned char>(query[at]);
	return at + 5 <= query.size() ? at + 5 : 0;
}

/* The input made the answer to `query`. */
static std::string answer_to(const std::string &query, const uint8_t *data, size_t size)
{
	const auto *input = reinterpret_cast<const char *>(data + 1);
	const size_t input_len = size - 1;
	std::string answer;

	if (!(data[0] & OWN_QUESTION)) {
		answer.assign(input, input_len);
	} else {
		/* Header: the id, the input's flags, one question, the input's counts. */
		const size_t given = std::min(input_len, HEADER_GIVEN);
		std::string fields(input, given);
		fields.resize(HEADER_GIVEN, '\0');
		answer = std::string(2, '\0') + fields.substr(0, 2) + std::string{0, 1} +
		         fields.substr(2);
		const size_t end = question_end(query);
		answer.append(query, DNS_HEADER_LEN, end ? end - DNS_HEADER_LEN : 0);
		answer.append(input + given, input_len - given);
	}
	if (answer.size() >= 2 && query.size() >= 2)
		answer.replace(0, 2, query, 0, 2);
	return answer;
}

/* The answer to `query`, or empty once the input has had its queries. */
static std::string next_answer(const std::string &query)
{
	if (ns.answered == MAX_QUERIES)
		return "";
	ns.answered++;
	std::string answer = answer_to(query, ns.data, ns.size);
	ns.sent += answer;
	return answer;
}

static int udp_readable(struct vorn_fd *ofd, unsigned int)
{
	char buf[4096];
	struct sockaddr_in from;
	socklen_t from_len = sizeof(from);
	ssize_t n;

	while ((n = recvfrom(ofd->fd, buf, sizeof(buf), 0,
	                     reinterpret_cast<struct sockaddr *>(&from), &from_len)) > 0) {
		const std::string answer = next_answer(std::string(buf, (size_t)n));
		if (!answer.empty())
			sendto(ofd->fd, answer.data(), answer.size(), 0,
			       reinterpret_cast<struct sockaddr *>(&from), from_len);
		from_len = sizeof(from);
	}
	return 0;
}

static void peer_close(struct tcp_peer *peer)
{
	vorn_fd_unregister(&peer->ofd);
	close(peer->ofd.fd);
	peer->ofd.fd = -1;
	peer->received.clear();
}

/* The length that the first two bytes of a TCP message give, or -1 before they are there. */
static long framed_length(const std::string &received)
{
	if (received.size() < 2)
		return -1;
	return static_cast<unsigned char>(received[0]) << 8 |
	       static_cast<unsigned char>(received[1]);
}

/* Reads the query; once it is whole, answers it as one framed message and closes. */
static int peer_readable(struct vorn_fd *ofd, unsigned int)
{
	auto *peer = static_cast<struct tcp_peer *>(ofd->data);
	char buf[4096];
	ssize_t n;

	while ((n = read(ofd->fd, buf, sizeof(buf))) > 0)
		peer->received.append(buf, (size_t)n);
	const long want = framed_length(peer->received);
	if (want < 0 || peer->received.size() - 2 < (size_t)want) {
		/* Until the query is whole, or c-ares has given up on the connection. */
		if (n == 0 || errno != EAGAIN)
			peer_close(peer);
		return 0;
	}
	const std::string answer = next_answer(peer->received.substr(2, (size_t)want));
	const char frame[2] = {static_cast<char>(answer.size() >> 8),
	                       static_cast<char>(answer.size() & 0xff)};
	if (!answer.empty() &&
	    write(ofd->fd, (std::string(frame, 2) + answer).data(), answer.size() + 2) < 0 &&
	    errno != EPIPE)
		perror("answer over TCP");
	peer_close(peer);
	return 0;
}

static int tcp_acceptable(struct vorn_fd *ofd, unsigned int)
{
	int fd;

	while ((fd = accept4(ofd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
		struct tcp_peer *peer =
		    std::find_if(ns.peers, ns.peers + MAX_TCP_PEERS,
		                 [](const struct tcp_peer &p) { return p.ofd.fd < 0; });
		if (peer == ns.peers + MAX_TCP_PEERS) {
			close(fd);
			continue;
		}
		peer->ofd.fd = fd;
		vorn_fd_register(&peer->ofd);
	}
	return 0;
}

static void name_server_start(void)
{
	ns.udp = {{}, bound_socket(SOCK_DGRAM), VORN_FD_READ, udp_readable, nullptr};
	ns.tcp_listen = {{}, bound_socket(SOCK_STREAM), VORN_FD_READ, tcp_acceptable, nullptr};
	for (struct tcp_peer &peer : ns.peers)
		peer.ofd = {{}, -1, VORN_FD_READ, peer_readable, &peer};
	if (vorn_fd_register(&ns.udp) < 0 || vorn_fd_register(&ns.tcp_listen) < 0)
		abort();
}

/* Closes the connections and throws away the queries that are left, so that the next input's
 * look-up starts on an idle name server. */
static void name_server_reset(void)
{
	char buf[1];
	int fd;

	for (struct tcp_peer &peer : ns.peers) {
		if (peer.ofd.fd >= 0)
			peer_close(&peer);
	}
	while ((fd = accept4(ns.tcp_listen.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
		close(fd);
	while (recv(ns.udp.fd, buf, sizeof(buf), 0) >= 0)
		;
	ns.sent.clear();
	ns.answered = 0;
}

/* The lowest descriptor number not in use: a look-up that leaves a socket open raises it. */
static int lowest_free_descriptor(void)
{
	const int fd = dup(STDIN_FILENO);

	if (fd < 0)
		abort();
	close(fd);
	return fd;
}

static void check_outcome(const struct outcome &o, const std::string &answer_bytes)
{
	struct in_addr addr;

	if (o.calls > 1 || o.called_inside)
		fuzz_fail(o.called_inside ? "the callback ran inside vorn_resolver_lookup"
		                          : "the callback ran more than once",
		          answer_bytes, o.addr + o.error);
	if (o.calls == 0)
		return;
	if (o.addr.empty() == o.error.empty())
		fuzz_fail("the callback needs an address or a reason, not both", answer_bytes,
		          o.addr + o.error);
	if (o.addr.empty())
		return;
	/* The address is one that the answer holds, in its four bytes. */
	if (inet_pton(AF_INET, o.addr.c_str(), &addr) != 1 ||
	    answer_bytes.find(std::string(reinterpret_cast<const char *>(&addr), 4)) ==
	        std::string::npos)
		fuzz_fail("the address is none the answer holds", answer_bytes, o.addr);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_enter_private_netns();
	const std::string why = enter_private_etc_with_local_dns();
	if (!why.empty()) {
		fprintf(stderr, "private /etc: %s\n", why.c_str());
		abort();
	}
	/* Before the count starts: the main loop keeps its poll arrays for the process's life. */
	name_server_start();
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

static void note_give_up(void *data)
{
	*static_cast<bool *>(data) = true;
}

/* Runs the main loop until the look-up has called back or, when `to_the_end` is false, until
 * nothing moves any more: no descriptor ready and no timer due. */
static void run_lookup(const struct outcome &got, bool to_the_end)
{
	struct vorn_timer_list give_up;
	bool given_up = false;

	if (!to_the_end) {
		while (got.calls == 0 && (vorn_select_main(1) != 0 || vorn_timers_next_ms() == 0))
			;
		return;
	}
	vorn_timer_setup(&give_up, note_give_up, &given_up);
	vorn_timer_schedule(&give_up, GIVE_UP_S, 0);
	while (got.calls == 0 && !given_up)
		vorn_select_main(0);
	vorn_timer_del(&give_up);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct outcome got = {};

	if (size == 0)
		return 0;
	const bool to_the_end = data[0] & RUN_TO_THE_END;
	const int free_before = lowest_free_descriptor();
	ns.data = data;
	ns.size = size;
	struct vorn_resolver *res =
	    vorn_resolver_create(nullptr, to_the_end ? SHORT_TIMEOUT_MS : LONG_TIMEOUT_MS, 1);
	if (!res)
		abort();
	got.inside_lookup = true;
	if (vorn_resolver_lookup(res, LOOKUP_NAME, note_outcome, &got) < 0)
		abort();
	got.inside_lookup = false;
	run_lookup(got, to_the_end);
	if (to_the_end && got.calls == 0)
		fuzz_fail("the look-up never called back", ns.sent, "");
	check_outcome(got, ns.sent);
	talloc_free(res);
	const std::string sent = ns.sent;
	name_server_reset();

	if (vorn_timers_next_ms() != -1)
		fuzz_fail("a timer is left after the resolver was freed", sent, "");
	if (lowest_free_descriptor() != free_before)
		fuzz_fail("a descriptor is left after the look-up", sent, "");
	fuzz_talloc_check(talloc_mark, "name look-up");
	return 0;
}
