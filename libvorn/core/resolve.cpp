/* Name look-ups with c-ares. Each look-up gets a fresh channel, so that every attempt reads the
 * current resolver configuration; the channel's sockets are watched either by the main loop (as
 * registered descriptors, with a timer for c-ares's time-outs) or by a private poll that ends at
 * the caller's deadline. */
#include "vorn/resolve.h"

#include <arpa/inet.h>
#include <ares.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <talloc.h>
#include <vector>

#include "vorn/panic.h"
#include "vorn/select.h"
#include "vorn/timer.h"

/* One socket of the channel, watched for what c-ares wants. */
struct resolver_sock {
	struct llist_head list; /* in the resolver's socks */
	struct vorn_fd ofd;
	struct vorn_resolver *res;
};

struct vorn_resolver {
	bool in_loop; /* sockets join the main loop, the timer runs time-outs and delivery */
	int timeout_ms;
	int tries;
	ares_channel channel; /* null between look-ups */
	struct llist_head socks;
	struct vorn_timer_list timer;
	vorn_resolve_cb cb;
	void *data;
	/* The outcome, from c-ares's callback until it is handed on. */
	bool done;
	int err; /* 0 or a negative error number */
	const char *why;
	char addr[INET_ADDRSTRLEN];
};

bool vorn_host_is_numeric(const char *host)
{
	struct in_addr addr;

	return inet_pton(AF_INET, host, &addr) == 1;
}

static struct resolver_sock *find_sock(struct vorn_resolver *res, int fd)
{
	struct resolver_sock *sock;

	llist_for_each_entry(sock, &res->socks, list) {
		if (sock->ofd.fd == fd)
			return sock;
	}
	return nullptr;
}

static void forget_sock(struct resolver_sock *sock)
{
	vorn_fd_unregister(&sock->ofd);
	llist_del(&sock->list);
	talloc_free(sock);
}

static void channel_close(struct vorn_resolver *res)
{
	if (!res->channel)
		return;
	/* Closes the sockets (each through sock_state_cb) and ends a running look-up with
	 * ARES_EDESTRUCTION, which lookup_done ignores. */
	ares_destroy(res->channel);
	res->channel = nullptr;
	ares_library_cleanup();
	vorn_timer_del(&res->timer);
	while (!llist_empty(&res->socks))
		forget_sock(llist_entry(res->socks.next, struct resolver_sock, list));
}

/* Hands the outcome on (last: the callback may start the next look-up), after the channel is
 * gone. */
static void deliver(struct vorn_resolver *res)
{
	channel_close(res);
	res->done = false;
	if (res->cb)
		res->cb(res->data, res->err ? nullptr : res->addr, res->err ? res->why : nullptr);
}

/* After c-ares has run: the next time-out, or the outcome. */
static void settle(struct vorn_resolver *res)
{
	struct timeval tv;

	if (!res->in_loop)
		return;
	if (res->done) {
		deliver(res);
		return;
	}
	if (ares_timeout(res->channel, nullptr, &tv))
		vorn_timer_schedule(&res->timer, static_cast<int>(tv.tv_sec),
		                    static_cast<int>(tv.tv_usec));
	else
		vorn_timer_del(&res->timer);
}

static int resolver_fd_cb(struct vorn_fd *ofd, unsigned int what)
{
	struct resolver_sock *sock = static_cast<struct resolver_sock *>(ofd->data);
	struct vorn_resolver *res = sock->res;
	const int fd = ofd->fd;

	/* c-ares may close this socket (and free its record) in here. */
	ares_process_fd(res->channel,
	                (what & (VORN_FD_READ | VORN_FD_EXCEPT)) ? fd : ARES_SOCKET_BAD,
	                (what & VORN_FD_WRITE) ? fd : ARES_SOCKET_BAD);
	settle(res);
	return 0;
}

static void resolver_timer_cb(void *data)
{
	struct vorn_resolver *res = static_cast<struct vorn_resolver *>(data);

	if (!res->done)
		ares_process_fd(res->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
	settle(res);
}

/* c-ares opens, re-arms and closes its sockets through this. */
static void sock_state_cb(void *data, ares_socket_t fd, int readable, int writable)
{
	struct vorn_resolver *res = static_cast<struct vorn_resolver *>(data);
	struct resolver_sock *sock = find_sock(res, fd);

	if (!readable && !writable) {
		if (sock)
			forget_sock(sock);
		return;
	}
	if (!sock) {
		sock = talloc_zero(res, struct resolver_sock);
		VORN_ASSERT(sock);
		sock->res = res;
		sock->ofd.fd = fd;
		sock->ofd.cb = resolver_fd_cb;
		sock->ofd.data = sock;
		llist_add_tail(&sock->list, &res->socks);
		if (res->in_loop)
			vorn_fd_register(&sock->ofd);
	}
	sock->ofd.when = (readable ? VORN_FD_READ : 0) | (writable ? VORN_FD_WRITE : 0);
}

static void lookup_done(void *arg, int status, int, struct ares_addrinfo *result)
{
	struct vorn_resolver *res = static_cast<struct vorn_resolver *>(arg);
	const struct ares_addrinfo_node *node = result ? result->nodes : nullptr;

	/* The channel is going away with the resolver or after a deadline: nobody waits. */
	if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
		ares_freeaddrinfo(result);
		return;
	}
	while (node && node->ai_family != AF_INET)
		node = node->ai_next;
	res->done = true;
	if (status == ARES_SUCCESS && node) {
		const struct sockaddr_in *sin =
		    reinterpret_cast<const struct sockaddr_in *>(node->ai_addr);
		inet_ntop(AF_INET, &sin->sin_addr, res->addr, sizeof(res->addr));
		res->err = 0;
	} else {
		res->err = status == ARES_ETIMEOUT ? -ETIMEDOUT
		           : status == ARES_ENOMEM ? -ENOMEM
		                                   : -ENXIO;
		res->why = status == ARES_SUCCESS ? "no IPv4 address" : ares_strerror(status);
	}
	ares_freeaddrinfo(result);
}

static int resolver_destructor(struct vorn_resolver *res)
{
	channel_close(res);
	return 0;
}

static struct vorn_resolver *resolver_alloc(void *ctx, bool in_loop, int timeout_ms, int tries)
{
	struct vorn_resolver *res = talloc_zero(ctx, struct vorn_resolver);

	if (!res)
		return nullptr;
	res->in_loop = in_loop;
	res->timeout_ms = timeout_ms;
	res->tries = tries;
	INIT_LLIST_HEAD(&res->socks);
	vorn_timer_setup(&res->timer, resolver_timer_cb, res);
	talloc_set_destructor(res, resolver_destructor);
	return res;
}

struct vorn_resolver *vorn_resolver_create(void *ctx, int timeout_ms, int tries)
{
	return resolver_alloc(ctx, true, timeout_ms, tries);
}

/* Opens a channel on the current configuration and starts the look-up; the outcome may already
 * be there when this returns (names in the hosts file, malformed names). */
static int resolver_start(struct vorn_resolver *res, const char *name)
{
	struct ares_options opts = {};
	struct ares_addrinfo_hints hints = {};

	if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
		return -ENOMEM;
	opts.timeout = res->timeout_ms;
	opts.tries = res->tries;
	opts.sock_state_cb = sock_state_cb;
	opts.sock_state_cb_data = res;
	if (ares_init_options(&res->channel, &opts,
	                      ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB) !=
	    ARES_SUCCESS) {
		res->channel = nullptr;
		ares_library_cleanup();
		return -ENOMEM;
	}
	hints.ai_family = AF_INET;
	hints.ai_flags = ARES_AI_NOSORT;
	res->done = false;
	ares_getaddrinfo(res->channel, name, nullptr, &hints, lookup_done, res);
	return 0;
}

int vorn_resolver_lookup(struct vorn_resolver *res, const char *name, vorn_resolve_cb cb,
                         void *data)
{
	if (res->channel)
		return -EBUSY;
	const int rc = resolver_start(res, name);
	if (rc < 0)
		return rc;
	res->cb = cb;
	res->data = data;
	/* An outcome known at once is handed on from the main loop all the same. */
	if (res->done)
		vorn_timer_schedule(&res->timer, 0, 0);
	else
		settle(res);
	return 0;
}

/* The private wait of vorn_resolve_wait: polls the channel's sockets until the outcome is there or
 * the deadline (null: none) has passed; false when it has. */
static bool wait_outcome(struct vorn_resolver *res, const struct timespec *deadline)
{
	std::vector<struct pollfd> fds;

	while (!res->done) {
		struct timeval tv;
		const struct timeval *next = ares_timeout(res->channel, nullptr, &tv);
		int wait_ms =
		    next ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : -1;
		if (deadline) {
			const int left = vorn_ms_until(deadline);
			if (left == 0)
				return false;
			if (wait_ms < 0 || left < wait_ms)
				wait_ms = left;
		}

		fds.clear();
		const struct resolver_sock *sock;
		llist_for_each_entry(sock, &res->socks, list) {
			fds.push_back(
			    {sock->ofd.fd,
			     static_cast<short>(((sock->ofd.when & VORN_FD_READ) ? POLLIN : 0) |
			                        ((sock->ofd.when & VORN_FD_WRITE) ? POLLOUT : 0)),
			     0});
		}
		const int ready = poll(fds.data(), fds.size(), wait_ms);
		if (ready < 0 && errno != EINTR)
			return false;
		if (ready <= 0) {
			ares_process_fd(res->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
			continue;
		}
		for (const struct pollfd &p : fds) {
			if (!p.revents || res->done)
				continue;
			ares_process_fd(
			    res->channel,
			    (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
			    (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
		}
	}
	return true;
}

int vorn_resolve_wait(const char *host, uint32_t timeout_ms, char (&addr)[INET_ADDRSTRLEN],
                      const char **why)
{
	if (vorn_host_is_numeric(host)) {
		struct in_addr in;

		inet_pton(AF_INET, host, &in);
		inet_ntop(AF_INET, &in, addr, sizeof(addr));
		return 0;
	}
	/* c-ares's own limit of one round stays within the caller's. */
	struct vorn_resolver *res =
	    resolver_alloc(nullptr, false, timeout_ms ? static_cast<int>(timeout_ms) : 5000, 2);
	int rc;

	*why = ares_strerror(ARES_ENOMEM);
	if (!res)
		return -ENOMEM;
	const struct timespec deadline = vorn_deadline_after_us(timeout_ms * 1000LL);
	rc = resolver_start(res, host);
	if (rc == 0 && !wait_outcome(res, timeout_ms ? &deadline : nullptr)) {
		rc = -ETIMEDOUT;
		*why = ares_strerror(ARES_ETIMEOUT);
	} else if (rc == 0) {
		rc = res->err;
		if (rc == 0)
			memcpy(addr, res->addr, sizeof(addr));
		else
			*why = res->why;
	}
	talloc_free(res);
	return rc;
}
