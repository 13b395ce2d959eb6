/* The HTTP endpoint of -L: one listening socket and at most HTTP_CONNECTIONS_MAX connections, all
 * non-blocking in the main loop. Each callback reads what has come or writes what the socket
 * takes, so a scrape never holds up a report. A connection must deliver its whole request head
 * within HTTP_DEADLINE_S seconds of its accept (or of the end of its previous reply), however
 * slowly it drips, and take its reply within as long; when every slot is taken, a new connection
 * closes the one that has waited longest for its request, so that silent clients cannot lock out
 * a scrape. What a request asks for and the bytes of the reply are http_request's. */
#include "report_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <numeric>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "http_request.h"
#include "report_sink.h"
#include "vorn/escape.h"
#include "vorn/linuxlist.h"
#include "vorn/select.h"
#include "vorn/timer.h"

/* Connections served at once. */
constexpr unsigned int HTTP_CONNECTIONS_MAX = 16;
/* Seconds a connection has for its whole request head, and then for taking its whole reply. */
constexpr int HTTP_DEADLINE_S = 10;
/* Connections accepted in one pass of the loop at most, so that a flood cannot hold it. */
constexpr int HTTP_ACCEPTS_PER_PASS = 64;

/* One connection: it waits for a whole request head, then writes the reply, then waits for the
 * next head (with what it has read beyond the last one) unless the reply ends it. */
struct http_connection {
	struct llist_head list; /* the endpoint's connections, longest waiting for a head first */
	struct vorn_fd ofd;
	struct vorn_timer_list deadline; /* for the whole head, then for the whole reply */
	bool replying;                   /* its head is whole: the reply is being written */
	size_t head_len;                 /* bytes read into `head` */
	size_t searched;                 /* bytes of `head` searched for the head's end */
	size_t sent;                     /* bytes of the reply (head, then body) written */
	struct http_reply reply;
	char head[HTTP_HEAD_MAX];
};

static struct {
	struct vorn_fd listener;
	/* Ends the rest of the listener after accept ran out of descriptors or memory. */
	struct vorn_timer_list accept_rest;
	struct llist_head connections;
	unsigned int count;
	int accept_error;    /* errno of the failing accepts, 0 while accepting works */
	std::string address; /* as given, for messages */
} endpoint;

static void connection_end(struct http_connection *c)
{
	vorn_fd_unregister(&c->ofd);
	close(c->ofd.fd);
	vorn_timer_del(&c->deadline);
	llist_del(&c->list);
	endpoint.count--;
	delete c;
}

/* Waits for a head, last in the order of waiting, with its deadline from now. */
static void connection_wait_for_head(struct http_connection *c)
{
	c->replying = false;
	c->reply.exposition.reset();
	c->ofd.when = VORN_FD_READ;
	llist_del(&c->list);
	llist_add_tail(&c->list, &endpoint.connections);
	vorn_timer_schedule(&c->deadline, HTTP_DEADLINE_S, 0);
}

/* Makes the reply to the head in `head` when it is whole (or can no longer be), and keeps what
 * came after it for the next one. False while the head is still coming. */
static bool connection_make_reply(struct http_connection *c)
{
	const size_t end = http_head_end(std::string_view(c->head, c->head_len), c->searched);

	if (end == 0 && c->head_len < HTTP_HEAD_MAX) {
		c->searched = c->head_len;
		return false;
	}
	if (end == 0) {
		http_reply_too_large(&c->reply, time(nullptr));
	} else {
		http_reply_to(&c->reply, std::string_view(c->head, end), hwatch_metrics_latest(),
		              time(nullptr));
		memmove(c->head, c->head + end, c->head_len - end);
		c->head_len -= end;
	}
	c->searched = 0;
	c->sent = 0;
	c->replying = true;
	c->ofd.when = VORN_FD_WRITE;
	vorn_timer_schedule(&c->deadline, HTTP_DEADLINE_S, 0);
	return true;
}

/* Writes as much of the reply as the socket takes: 1 when it is all written, 0 when the rest
 * waits for the socket, -1 when the connection has failed. */
static int connection_write(struct http_connection *c)
{
	const std::string &head = c->reply.head;
	const std::string_view body = c->reply.body;
	struct iovec iov[2];
	struct msghdr msg = {};
	size_t parts = 0;

	if (c->sent < head.size())
		iov[parts++] = {const_cast<char *>(head.data()) + c->sent, head.size() - c->sent};
	const size_t body_sent = c->sent > head.size() ? c->sent - head.size() : 0;
	if (body_sent < body.size())
		iov[parts++] = {const_cast<char *>(body.data()) + body_sent,
		                body.size() - body_sent};
	msg.msg_iov = iov;
	msg.msg_iovlen = parts;
	const ssize_t n = sendmsg(c->ofd.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
	if (n < 0)
		return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
	c->sent += (size_t)n;
	return c->sent == head.size() + body.size() ? 1 : 0;
}

/* Replies to every whole head that has been read, as far as the socket takes the replies. */
static void connection_serve(struct http_connection *c)
{
	for (;;) {
		if (!c->replying && !connection_make_reply(c))
			return;
		const int rc = connection_write(c);
		if (rc == 0)
			return;
		if (rc < 0 || c->reply.close) {
			connection_end(c);
			return;
		}
		connection_wait_for_head(c);
	}
}

/* Reads what has come of the head, and replies once it is whole. */
static void connection_read(struct http_connection *c)
{
	const ssize_t n =
	    recv(c->ofd.fd, c->head + c->head_len, HTTP_HEAD_MAX - c->head_len, MSG_DONTWAIT);

	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	/* The client has gone, or ended its side before a whole head. */
	if (n <= 0) {
		connection_end(c);
		return;
	}
	c->head_len += (size_t)n;
	connection_serve(c);
}

static int connection_cb(struct vorn_fd *ofd, unsigned int what)
{
	auto *c = static_cast<struct http_connection *>(ofd->data);

	if (!c->replying)
		connection_read(c);
	else if (what & VORN_FD_WRITE)
		connection_serve(c);
	return 0;
}

/* The head did not come whole in time, or the reply was not taken. */
static void connection_deadline_cb(void *data)
{
	connection_end(static_cast<struct http_connection *>(data));
}

/* Closes the connection that has waited longest for its head; false when every one has its head
 * and is replying. */
static bool evict_longest_waiting(void)
{
	struct http_connection *c;

	llist_for_each_entry(c, &endpoint.connections, list) {
		if (!c->replying) {
			connection_end(c);
			return true;
		}
	}
	return false;
}

static void connection_add(int fd)
{
	if (endpoint.count == HTTP_CONNECTIONS_MAX && !evict_longest_waiting()) {
		close(fd);
		return;
	}
	auto *c = new http_connection;
	c->ofd.fd = fd;
	c->ofd.when = VORN_FD_READ;
	c->ofd.cb = connection_cb;
	c->ofd.data = c;
	c->head_len = 0;
	c->searched = 0;
	c->sent = 0;
	vorn_timer_setup(&c->deadline, connection_deadline_cb, c);
	INIT_LLIST_HEAD(&c->list);
	endpoint.count++;
	vorn_fd_register(&c->ofd);
	connection_wait_for_head(c);
	/* A client's request usually comes with its connection: read at once, it is answered before
	 * the connections accepted after it in this pass could take its slot. */
	connection_read(c);
}

/* Accept ran out of descriptors or memory: the listener rests a second rather than being woken
 * at once again by the connection it cannot take, and the failure is told once. */
static void accept_failed(int error)
{
	if (endpoint.accept_error != error)
		vorn_log_printf(stderr, "Cannot accept a connection on %s: %s",
		                endpoint.address.c_str(), strerror(error));
	endpoint.accept_error = error;
	endpoint.listener.when = 0;
	vorn_timer_schedule(&endpoint.accept_rest, 1, 0);
}

static void accept_rest_cb(void *)
{
	endpoint.listener.when = VORN_FD_READ;
}

static int listener_cb(struct vorn_fd *ofd, unsigned int)
{
	for (int i = 0; i < HTTP_ACCEPTS_PER_PASS; i++) {
		const int fd = accept4(ofd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

		if (fd >= 0) {
			endpoint.accept_error = 0;
			connection_add(fd);
			continue;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
			accept_failed(errno);
			return 0;
		}
		/* Any other error belongs to a connection that has gone (ECONNABORTED, or a
		 * network error passed on by accept): the next one is taken. */
	}
	return 0;
}

/* Reads "A.B.C.D:PORT" or "[IPv6]:PORT" into `addr`; null, or the reason it cannot be read. */
static const char *parse_listen_address(std::string_view text, struct sockaddr_storage *addr,
                                        socklen_t *len)
{
	static const char malformed[] = "expected A.B.C.D:PORT or [IPv6 address]:PORT";
	std::string host;
	std::string_view port;
	unsigned long number;

	if (!text.empty() && text.front() == '[') {
		const size_t close = text.find(']');
		if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
			return malformed;
		host = text.substr(1, close - 1);
		port = text.substr(close + 2);
	} else {
		const size_t colon = text.find(':');
		if (colon == std::string_view::npos || text.find(':', colon + 1) != text.npos)
			return malformed;
		host = text.substr(0, colon);
		port = text.substr(colon + 1);
	}
	if (port.empty() || port.find_first_not_of("0123456789") != port.npos)
		return malformed;
	/* Digits past a number out of range add nothing: it stays out of range. */
	number = std::accumulate(port.begin(), port.end(), 0UL, [](unsigned long n, char digit) {
		return n > 65535 ? n : n * 10 + (unsigned long)(digit - '0');
	});
	if (number < 1 || number > 65535)
		return "port out of range (1-65535)";

	memset(addr, 0, sizeof(*addr));
	if (text.front() == '[') {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons((uint16_t)number);
		*len = sizeof(*sin6);
		return inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1
		           ? nullptr
		           : "not an IPv6 address";
	}
	auto *sin = reinterpret_cast<struct sockaddr_in *>(addr);
	sin->sin_family = AF_INET;
	sin->sin_port = htons((uint16_t)number);
	*len = sizeof(*sin);
	return inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1 ? nullptr
	                                                             : "not an IPv4 address";
}

/* A listening socket on `addr`, or -1 with errno set. An IPv6 socket takes IPv4 connections too
 * ([::] is every address), whatever the system's default. */
static int open_listener(const struct sockaddr_storage *addr, socklen_t len)
{
	const int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	const int on = 1, off = 0;

	if (fd < 0)
		return -1;
	/* A restart must not wait for the connections of the previous run to time out. */
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
	    (addr->ss_family == AF_INET6 &&
	     setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0) ||
	    bind(fd, reinterpret_cast<const struct sockaddr *>(addr), len) < 0 ||
	    listen(fd, SOMAXCONN) < 0) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

int report_http_listen(const char *address)
{
	struct sockaddr_storage addr;
	socklen_t len = 0;
	const char *reason = parse_listen_address(address, &addr, &len);
	int fd = -1;

	if (!reason && (fd = open_listener(&addr, len)) < 0)
		reason = strerror(errno);
	if (reason) {
		vorn_log_printf(stderr, "Cannot listen on %s: %s", address, reason);
		return -1;
	}
	endpoint.address = address;
	INIT_LLIST_HEAD(&endpoint.connections);
	vorn_timer_setup(&endpoint.accept_rest, accept_rest_cb, nullptr);
	endpoint.listener.fd = fd;
	endpoint.listener.when = VORN_FD_READ;
	endpoint.listener.cb = listener_cb;
	vorn_fd_register(&endpoint.listener);
	return 0;
}
