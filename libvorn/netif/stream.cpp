/* Reconnecting TCP stream client run by the main loop: looks a host name up and connects without
 * blocking, sends its queue as fast as the socket takes it, and tries again after the time-out
 * whenever an attempt fails or an established connection is lost. */
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

#include "vorn/msgb.h"
#include "vorn/resolve.h"
#include "vorn/select.h"
#include "vorn/socket.h"
#include "vorn/stream.h"
#include "vorn/timer.h"
#include "vorn/utils.h"

enum stream_state {
	STREAM_CLOSED,         /* never opened */
	STREAM_WAIT_RECONNECT, /* no socket; the timer starts the next attempt */
	STREAM_RESOLVING,      /* the host name is being looked up */
	STREAM_CONNECTING,     /* connect in progress; waiting for the socket to become writable */
	STREAM_CONNECTED,
};

/* One queued buffer, owned by the queue until it has been sent or dropped. */
struct vorn_stream_tx {
	struct llist_head list;
	struct msgb *msg;
};

struct vorn_stream_cli {
	struct vorn_fd ofd; /* fd is -1 while there is no socket */
	struct vorn_timer_list reconnect_timer;
	enum stream_state state;
	bool lost; /* end of stream or an error was seen; the connection ends at the next chance */
	char *addr;
	uint16_t port;
	int reconnect_timeout;
	struct llist_head tx_queue; /* struct vorn_stream_tx, oldest first */
	uint16_t tx_sent;           /* bytes of the oldest queued buffer that have gone out */
	vorn_stream_cli_cb read_cb;
	vorn_stream_cli_cb connect_cb;
	vorn_stream_cli_cb disconnect_cb;
	vorn_stream_cli_error_cb resolve_error_cb;
	struct vorn_resolver *resolver; /* made at the first look-up of a host name */
	bool resolve_failing;           /* the last look-up failed, and the user has been told */
	void *data;
};

/* Per round of a look-up: how long a name server has to answer (c-ares doubles it in the second
 * round), and how many rounds. */
constexpr int STREAM_RESOLVE_TIMEOUT_MS = 1000;
constexpr int STREAM_RESOLVE_TRIES = 2;

static void drop_tx_queue(struct vorn_stream_cli *cli)
{
	struct vorn_stream_tx *tx, *next;

	llist_for_each_entry_safe(tx, next, &cli->tx_queue, list) {
		llist_del(&tx->list);
		msgb_free(tx->msg);
		talloc_free(tx);
	}
	cli->tx_sent = 0;
}

/* Closes the socket and forgets everything that belonged to that connection. */
static void close_socket(struct vorn_stream_cli *cli)
{
	if (cli->ofd.fd >= 0) {
		vorn_fd_unregister(&cli->ofd);
		close(cli->ofd.fd);
		cli->ofd.fd = -1;
	}
	drop_tx_queue(cli);
	cli->lost = false;
}

static void schedule_reconnect(struct vorn_stream_cli *cli)
{
	close_socket(cli);
	cli->state = STREAM_WAIT_RECONNECT;
	vorn_timer_schedule(&cli->reconnect_timer, cli->reconnect_timeout, 0);
}

/* An established connection has ended: retry later, then tell the user (last, so that nothing of
 * the client is touched after the callback). */
static void connection_lost(struct vorn_stream_cli *cli)
{
	schedule_reconnect(cli);
	if (cli->disconnect_cb)
		cli->disconnect_cb(cli);
}

/* Starts connecting to the dotted address `addr`. A failure, now or when the connect completes,
 * only schedules the next attempt: a peer that is not there yet is no reason to give up. */
static void start_connect(struct vorn_stream_cli *cli, const char *addr)
{
	int fd = vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, addr, cli->port,
	                        VORN_SOCK_F_CONNECT | VORN_SOCK_F_NONBLOCK);

	if (fd < 0) {
		schedule_reconnect(cli);
		return;
	}
	cli->ofd.fd = fd;
	cli->ofd.when = VORN_FD_WRITE;
	if (vorn_fd_register(&cli->ofd) < 0) {
		schedule_reconnect(cli);
		return;
	}
	cli->state = STREAM_CONNECTING;
}

/* The look-up has ended: connect, or tell the user (once until a look-up succeeds again) and try
 * again after the reconnect time-out, as for a refused connect. */
static void resolved_cb(void *data, const char *addr, const char *error)
{
	struct vorn_stream_cli *cli = static_cast<struct vorn_stream_cli *>(data);

	if (addr) {
		cli->resolve_failing = false;
		start_connect(cli, addr);
		return;
	}
	schedule_reconnect(cli);
	if (!cli->resolve_failing && cli->resolve_error_cb) {
		cli->resolve_failing = true;
		cli->resolve_error_cb(cli, error);
	}
}

/* One attempt: a dotted address is connected to at once, a host name looked up first. */
static void start_attempt(struct vorn_stream_cli *cli)
{
	if (vorn_host_is_numeric(cli->addr)) {
		start_connect(cli, cli->addr);
		return;
	}
	if (!cli->resolver)
		cli->resolver =
		    vorn_resolver_create(cli, STREAM_RESOLVE_TIMEOUT_MS, STREAM_RESOLVE_TRIES);
	if (!cli->resolver ||
	    vorn_resolver_lookup(cli->resolver, cli->addr, resolved_cb, cli) < 0) {
		schedule_reconnect(cli);
		return;
	}
	cli->state = STREAM_RESOLVING;
}

static void reconnect_timer_cb(void *data)
{
	start_attempt(static_cast<struct vorn_stream_cli *>(data));
}

/* Sends from the queue until it is empty or the socket is full; watches for writability only
 * while something is left. */
static void flush_tx_queue(struct vorn_stream_cli *cli)
{
	while (!llist_empty(&cli->tx_queue)) {
		struct vorn_stream_tx *tx =
		    llist_entry(cli->tx_queue.next, struct vorn_stream_tx, list);
		uint16_t len = msgb_length(tx->msg);
		/* MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not SIGPIPE. */
		ssize_t n = send(cli->ofd.fd, msgb_data(tx->msg) + cli->tx_sent, len - cli->tx_sent,
		                 MSG_NOSIGNAL | MSG_DONTWAIT);

		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
				break;
			cli->lost = true;
			return;
		}
		cli->tx_sent += n;
		if (cli->tx_sent < len)
			break;
		llist_del(&tx->list);
		msgb_free(tx->msg);
		talloc_free(tx);
		cli->tx_sent = 0;
	}
	if (llist_empty(&cli->tx_queue))
		cli->ofd.when &= ~VORN_FD_WRITE;
}

/* Without a read callback arriving data is thrown away, so that the end of the stream is still
 * noticed. */
static void discard_input(struct vorn_stream_cli *cli)
{
	char buf[512];
	ssize_t n = recv(cli->ofd.fd, buf, sizeof(buf), MSG_DONTWAIT);

	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
		cli->lost = true;
}

static void connect_done(struct vorn_stream_cli *cli, unsigned int what)
{
	int err = 0;
	socklen_t err_len = sizeof(err);

	if (getsockopt(cli->ofd.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0 || err) {
		/* A failed attempt: no disconnect callback, since nothing was connected. */
		schedule_reconnect(cli);
		return;
	}
	if (!(what & VORN_FD_WRITE))
		return; /* still in progress */
	cli->state = STREAM_CONNECTED;
	cli->ofd.when = VORN_FD_READ | (llist_empty(&cli->tx_queue) ? 0 : VORN_FD_WRITE);
	if (cli->connect_cb)
		cli->connect_cb(cli);
}

static int stream_fd_cb(struct vorn_fd *ofd, unsigned int what)
{
	struct vorn_stream_cli *cli = static_cast<struct vorn_stream_cli *>(ofd->data);

	if (cli->state == STREAM_CONNECTING) {
		connect_done(cli, what);
		return 0;
	}
	if (!cli->lost && (what & VORN_FD_WRITE))
		flush_tx_queue(cli);
	if (!cli->lost && (what & (VORN_FD_READ | VORN_FD_EXCEPT))) {
		if (cli->read_cb)
			cli->read_cb(cli);
		else
			discard_input(cli);
	}
	if (cli->lost)
		connection_lost(cli);
	return 0;
}

static int stream_cli_destructor(struct vorn_stream_cli *cli)
{
	vorn_timer_del(&cli->reconnect_timer);
	close_socket(cli);
	return 0;
}

struct vorn_stream_cli *vorn_stream_cli_create(void *ctx)
{
	struct vorn_stream_cli *cli = talloc_zero(ctx, struct vorn_stream_cli);

	if (!cli)
		return nullptr;
	cli->ofd.fd = -1;
	cli->ofd.cb = stream_fd_cb;
	cli->ofd.data = cli;
	INIT_LLIST_HEAD(&cli->tx_queue);
	vorn_timer_setup(&cli->reconnect_timer, reconnect_timer_cb, cli);
	cli->reconnect_timeout = 5;
	cli->state = STREAM_CLOSED;
	talloc_set_destructor(cli, stream_cli_destructor);
	return cli;
}

void vorn_stream_cli_set_addr(struct vorn_stream_cli *cli, const char *addr)
{
	vorn_talloc_replace_string(cli, &cli->addr, addr);
}

void vorn_stream_cli_set_port(struct vorn_stream_cli *cli, uint16_t port)
{
	cli->port = port;
}

void vorn_stream_cli_set_reconnect_timeout(struct vorn_stream_cli *cli, int seconds)
{
	cli->reconnect_timeout = seconds < 0 ? 0 : seconds;
}

void vorn_stream_cli_set_read_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb)
{
	cli->read_cb = cb;
}

void vorn_stream_cli_set_connect_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb)
{
	cli->connect_cb = cb;
}

void vorn_stream_cli_set_disconnect_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb)
{
	cli->disconnect_cb = cb;
}

void vorn_stream_cli_set_resolve_error_cb(struct vorn_stream_cli *cli, vorn_stream_cli_error_cb cb)
{
	cli->resolve_error_cb = cb;
}

void vorn_stream_cli_set_data(struct vorn_stream_cli *cli, void *data)
{
	cli->data = data;
}

void *vorn_stream_cli_get_data(const struct vorn_stream_cli *cli)
{
	return cli->data;
}

int vorn_stream_cli_open(struct vorn_stream_cli *cli)
{
	if (!cli->addr)
		return -EINVAL;
	if (cli->state == STREAM_RESOLVING || cli->state == STREAM_CONNECTING ||
	    cli->state == STREAM_CONNECTED)
		return -EALREADY;
	vorn_timer_del(&cli->reconnect_timer);
	start_attempt(cli);
	return 0;
}

int vorn_stream_cli_send(struct vorn_stream_cli *cli, struct msgb *msg)
{
	struct vorn_stream_tx *tx;

	if (cli->state != STREAM_RESOLVING && cli->state != STREAM_CONNECTING &&
	    cli->state != STREAM_CONNECTED) {
		msgb_free(msg);
		return -ENOTCONN;
	}
	tx = talloc_zero(cli, struct vorn_stream_tx);
	if (!tx) {
		msgb_free(msg);
		return -ENOMEM;
	}
	tx->msg = msg;
	llist_add_tail(&tx->list, &cli->tx_queue);
	if (cli->state == STREAM_CONNECTED)
		cli->ofd.when |= VORN_FD_WRITE;
	return 0;
}

bool vorn_stream_cli_tx_pending(const struct vorn_stream_cli *cli)
{
	return !llist_empty(&cli->tx_queue);
}

int vorn_stream_cli_recv(struct vorn_stream_cli *cli, struct msgb *msg)
{
	uint16_t room = msgb_tailroom(msg);
	ssize_t n;

	if (cli->state != STREAM_CONNECTED || cli->lost)
		return -ENOTCONN;
	if (!room)
		return -ENOBUFS;
	n = recv(cli->ofd.fd, msgb_data(msg) + msgb_length(msg), room, MSG_DONTWAIT);
	if (n < 0) {
		int err = errno;

		if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
			cli->lost = true;
		return -err;
	}
	if (n == 0) {
		cli->lost = true;
		return 0;
	}
	msgb_put(msg, n);
	return n;
}

void vorn_stream_cli_destroy(struct vorn_stream_cli *cli)
{
	talloc_free(cli);
}
