/* CTRL client: one TCP connection per handle, every CTRL text framed in the IPA multiplex header,
 * GET and SET transactions and a plain receive. Each step (the connect, a send, a receive as a
 * whole) is bounded by the handle's time-out (0: no limit); errors are one escaped
 * "CTRL host:port error: " line on stderr. Every transaction runs as steps, which either a poll of
 * the one handle drives (the blocking calls) or the main loop (the step-wise calls, for many
 * handles beside everything else the loop waits for): both share the framing and parsing. */
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

#include "simple_ctrl.h"
#include "vorn/escape.h"
#include "vorn/ipa.h"
#include "vorn/msgb.h"
#include "vorn/ratelimit.h"
#include "vorn/resolve.h"
#include "vorn/socket.h"
#include "vorn/timer.h"

/* A request buffer: room for the IPA header and extension byte, and 512 bytes of request text. */
constexpr uint16_t CTRL_REQ_SIZE = 520;
constexpr uint16_t CTRL_REQ_HEADROOM = 8;
/* A received message is kept with its header and a trailing NUL in a buffer whose size is a
 * 16-bit number, which bounds the payload it can take. */
constexpr unsigned int CTRL_RX_MAX_PAYLOAD = UINT16_MAX - IPA_HEADER_LEN - 1;
static constexpr char CTRL_GET_FORMAT[] = "GET %u %s";
/* An error line quotes at most this much of each text the peer sent: a peer answering every
 * request with 64 KiB of garbage must not write 64 KiB of log a second. */
static constexpr int CTRL_QUOTE_MAX = 256;
/* Messages that are not CTRL read in one go before the wait comes again: a peer that floods them
 * must not hold the main loop until the end of the step. */
static constexpr unsigned int CTRL_RX_SKIPPED_PER_WAKE = 32;

/* Prints one error line naming the peer, unless the handle's limit holds it back. What the peer
 * sent may be quoted in it: the line is escaped, so that it stays one line whatever the peer
 * wrote. The texts are made and freed here, so that errors on a long-lived handle (skipped
 * messages in monitor mode) don't pile up texts under it. */
static void ctrl_error(struct simple_ctrl_handle *sch, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void ctrl_error(struct simple_ctrl_handle *sch, const char *fmt, ...)
{
	va_list ap;

	if (sch->error_limit && !vorn_ratelimit_admit(sch->error_limit, fmt))
		return;
	va_start(ap, fmt);
	char *what = talloc_vasprintf(sch, fmt, ap);
	va_end(ap);
	char *peer = make_authority(sch, &sch->cfg);
	vorn_log_printf(stderr, "CTRL %s error: %s", peer ? peer : "", what ? what : fmt);
	talloc_free(peer);
	talloc_free(what);
}

/* Drops the message being received and the one received. */
static void rx_reset(struct simple_ctrl_handle *sch)
{
	msgb_free(sch->rx);
	sch->rx = nullptr;
	sch->rx_header_got = 0;
	msgb_free(sch->reply);
	sch->reply = nullptr;
}

/* A step-wise handle's step is under way: its descriptor waits in the loop for what the step
 * needs, and its timer for the step's end. */
static void loop_watch(struct simple_ctrl_handle *sch)
{
	sch->loop_fd.when = sch->step == SIMPLE_CTRL_RECEIVING ? VORN_FD_READ : VORN_FD_WRITE;
	if (!vorn_fd_is_registered(&sch->loop_fd))
		vorn_fd_register(&sch->loop_fd);
	if (sch->timeout_ms)
		vorn_timer_schedule_at(&sch->step_timer, &sch->deadline);
	else
		vorn_timer_del(&sch->step_timer);
}

static void loop_unwatch(struct simple_ctrl_handle *sch)
{
	vorn_fd_unregister(&sch->loop_fd);
	vorn_timer_del(&sch->step_timer);
}

static int handle_destructor(struct simple_ctrl_handle *sch)
{
	loop_unwatch(sch);
	if (sch->fd >= 0)
		close(sch->fd);
	sch->fd = -1;
	msgb_free(sch->tx);
	sch->tx = nullptr;
	rx_reset(sch);
	return 0;
}

static void step_start(struct simple_ctrl_handle *sch, enum simple_ctrl_step step)
{
	sch->step = step;
	sch->deadline = vorn_deadline_after_us(sch->timeout_ms * 1000LL);
	if (sch->step_ended)
		loop_watch(sch);
}

/* Milliseconds left of the step as poll() takes them: -1 waits without limit. */
static int step_ms_left(const struct simple_ctrl_handle *sch)
{
	return sch->timeout_ms == 0 ? -1 : vorn_ms_until(&sch->deadline);
}

static bool step_expired(const struct simple_ctrl_handle *sch)
{
	return step_ms_left(sch) == 0;
}

static void step_fail(struct simple_ctrl_handle *sch)
{
	msgb_free(sch->tx);
	sch->tx = nullptr;
	rx_reset(sch);
	sch->step = SIMPLE_CTRL_FAILED;
}

bool simple_ctrl_busy(const struct simple_ctrl_handle *sch)
{
	return sch->step == SIMPLE_CTRL_CONNECTING || sch->step == SIMPLE_CTRL_SENDING ||
	       sch->step == SIMPLE_CTRL_RECEIVING;
}

/* The connect has finished one way or the other: only the socket's error tells which. */
static void connect_done(struct simple_ctrl_handle *sch)
{
	int err = 0;
	socklen_t err_len = sizeof(err);
	int blocking = 0;

	if (getsockopt(sch->fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
		err = errno;
	if (err) {
		ctrl_error(sch, "error connecting socket: %s\n", strerror(err));
		step_fail(sch);
		return;
	}
	/* The socket is blocking for whoever uses it directly; this module's own reads and writes
	 * never wait (MSG_DONTWAIT), so one poll can serve many connections. */
	if (ioctl(sch->fd, FIONBIO, &blocking) < 0) {
		ctrl_error(sch, "cannot set socket blocking: %s\n", strerror(errno));
		step_fail(sch);
		return;
	}
	sch->step = SIMPLE_CTRL_IDLE;
}

/* One send of the whole request. MSG_NOSIGNAL makes a peer that has gone away an EPIPE error
 * instead of a SIGPIPE that would end the process. */
static void send_request(struct simple_ctrl_handle *sch)
{
	const ssize_t n =
	    send(sch->fd, msgb_data(sch->tx), msgb_length(sch->tx), MSG_NOSIGNAL | MSG_DONTWAIT);

	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n < 0) {
		ctrl_error(sch, "write(): %d\n", -1);
		step_fail(sch);
		return;
	}
	if (n < msgb_length(sch->tx)) {
		ctrl_error(sch, "short write\n");
		step_fail(sch);
		return;
	}
	msgb_free(sch->tx);
	sch->tx = nullptr;
	step_start(sch, SIMPLE_CTRL_RECEIVING);
}

/* One non-blocking read: the bytes read, 0 at the end of the stream, -1 on error, or -EAGAIN
 * when nothing is there yet. */
static ssize_t read_some(int fd, unsigned char *buf, size_t len)
{
	const ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);

	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return -EAGAIN;
	return n < 0 ? -1 : n;
}

static unsigned int rx_payload_len(const struct simple_ctrl_handle *sch)
{
	return (unsigned int)sch->rx_header[0] << 8 | sch->rx_header[1];
}

/* Reads the header of the next message and makes its buffer: 1 when the buffer is there, 0 when
 * more bytes must come, -1 after a failure. */
static int receive_header(struct simple_ctrl_handle *sch)
{
	const ssize_t n = read_some(sch->fd, sch->rx_header + sch->rx_header_got,
	                            sizeof(sch->rx_header) - sch->rx_header_got);

	if (n == -EAGAIN)
		return 0;
	if (n < 0) {
		ctrl_error(sch, "read(): %d\n", -1);
		return -1;
	}
	if (n == 0) {
		ctrl_error(sch, "short read (header)\n");
		return -1;
	}
	sch->rx_header_got += (unsigned int)n;
	if (sch->rx_header_got < sizeof(sch->rx_header))
		return 0;
	const unsigned int len = rx_payload_len(sch);
	if (len > CTRL_RX_MAX_PAYLOAD) {
		ctrl_error(sch, "message too long (%u bytes)\n", len);
		return -1;
	}
	sch->rx = msgb_alloc((uint16_t)(len + sizeof(sch->rx_header) + 1), "CTRL Rx");
	if (!sch->rx)
		return -1;
	sch->rx->header_mark = msgb_put(sch->rx, sizeof(sch->rx_header));
	memcpy(sch->rx->header_mark, sch->rx_header, sizeof(sch->rx_header));
	sch->rx->body_mark = msgb_data(sch->rx) + msgb_length(sch->rx);
	return 1;
}

/* Reads payload bytes of the message begun: 1 when it is complete, 0 when more must come, -1
 * after a failure. */
static int receive_payload(struct simple_ctrl_handle *sch)
{
	const unsigned int have = msgb_length(sch->rx) - sizeof(sch->rx_header);
	const unsigned int len = rx_payload_len(sch);

	if (have < len) {
		const ssize_t n =
		    read_some(sch->fd, msgb_data(sch->rx) + msgb_length(sch->rx), len - have);
		if (n == -EAGAIN)
			return 0;
		if (n <= 0) {
			ctrl_error(sch, "short read (payload)\n");
			return -1;
		}
		msgb_put(sch->rx, (uint16_t)n);
		if (have + (unsigned int)n < len)
			return 0;
	}
	return 1;
}

/* Reads what has arrived, message after message, until a CTRL message is complete, nothing more
 * is there, the step fails or a handful of messages that are not CTRL has been skipped. Those are
 * reported; the end of the step is looked at after each, so that a peer that keeps sending them
 * cannot hold the step past it. */
static void receive_messages(struct simple_ctrl_handle *sch)
{
	for (unsigned int skipped = 0; skipped < CTRL_RX_SKIPPED_PER_WAKE; skipped++) {
		int rc = sch->rx ? 1 : receive_header(sch);
		if (rc > 0)
			rc = receive_payload(sch);
		if (rc < 0) {
			step_fail(sch);
			return;
		}
		if (rc == 0)
			return;

		struct msgb *msg = sch->rx;
		sch->rx = nullptr;
		sch->rx_header_got = 0;
		const unsigned char *end = msgb_data(msg) + msgb_length(msg);
		if (msg->header_mark[2] == IPA_PROTO_EXT && end > msg->body_mark &&
		    msg->body_mark[0] == IPA_EXT_CTRL) {
			msg->body_mark++;
			*msgb_put(msg, 1) = '\0';
			sch->reply = msg;
			sch->step = SIMPLE_CTRL_IDLE;
			return;
		}
		ctrl_error(sch, "unknown IPA message %s\n", msgb_hexdump(msg));
		msgb_free(msg);
		if (step_expired(sch)) {
			ctrl_error(sch, "read(): %d\n", -ETIMEDOUT);
			step_fail(sch);
			return;
		}
	}
}

/* The step ran out of time. */
static void step_timed_out(struct simple_ctrl_handle *sch)
{
	if (sch->step == SIMPLE_CTRL_CONNECTING)
		ctrl_error(sch, "timeout during connect\n");
	else if (sch->step == SIMPLE_CTRL_SENDING)
		ctrl_error(sch, "write(): %d\n", -ETIMEDOUT);
	else if (sch->rx)
		ctrl_error(sch, "short read (payload)\n");
	else
		ctrl_error(sch, "read(): %d\n", -ETIMEDOUT);
	step_fail(sch);
}

/* The wait itself failed with `err`. */
static void step_wait_failed(struct simple_ctrl_handle *sch, int err)
{
	if (sch->step == SIMPLE_CTRL_CONNECTING)
		ctrl_error(sch, "error connecting socket: %s\n", strerror(err));
	else if (sch->step == SIMPLE_CTRL_SENDING)
		ctrl_error(sch, "write(): %d\n", -1);
	else if (sch->rx)
		ctrl_error(sch, "short read (payload)\n");
	else
		ctrl_error(sch, "read(): %d\n", -1);
	step_fail(sch);
}

/* Goes on with the step after a wait, in which the descriptor became `ready` or not (an error or
 * hang-up is reported by the following call). */
static void step_advance(struct simple_ctrl_handle *sch, bool ready)
{
	if (ready) {
		if (sch->step == SIMPLE_CTRL_CONNECTING)
			connect_done(sch);
		else if (sch->step == SIMPLE_CTRL_SENDING)
			send_request(sch);
		else
			receive_messages(sch);
	}
	if (simple_ctrl_busy(sch) && step_expired(sch))
		step_timed_out(sch);
}

/* One wait of a blocking call, bounded by the end of the step, then the step goes as far as it
 * can; a step that runs out of time fails. */
static void step_wait(struct simple_ctrl_handle *sch)
{
	struct pollfd pfd = {sch->fd,
	                     (short)(sch->step == SIMPLE_CTRL_RECEIVING ? POLLIN : POLLOUT), 0};

	/* A signal only ends the wait early: the step looks at its time again. */
	const int rc = poll(&pfd, 1, step_ms_left(sch));
	if (rc < 0 && errno != EINTR)
		step_wait_failed(sch, errno);
	else
		step_advance(sch, rc > 0 && pfd.revents);
}

/* After the loop has moved a step-wise handle's step on: a step under way waits again, an ended
 * one is told (last, since the callee may free the handle). */
static void loop_stepped(struct simple_ctrl_handle *sch)
{
	if (simple_ctrl_busy(sch)) {
		loop_watch(sch);
		return;
	}
	loop_unwatch(sch);
	sch->step_ended(sch->step_ended_data);
}

static int loop_fd_cb(struct vorn_fd *fd, unsigned int what)
{
	auto *sch = static_cast<struct simple_ctrl_handle *>(fd->data);

	step_advance(sch, what != 0);
	loop_stepped(sch);
	return 0;
}

static void step_timer_cb(void *data)
{
	auto *sch = static_cast<struct simple_ctrl_handle *>(data);

	step_advance(sch, false);
	loop_stepped(sch);
}

/* Waits until the handle's step has ended; true when it succeeded. */
static bool step_finish(struct simple_ctrl_handle *sch)
{
	while (simple_ctrl_busy(sch))
		step_wait(sch);
	return sch->step == SIMPLE_CTRL_IDLE;
}

/* Starts connecting: the handle is CONNECTING, or null after an error line. */
static struct simple_ctrl_handle *handle_open(void *ctx, const char *host, uint16_t port,
                                              uint32_t timeout_ms,
                                              struct vorn_ratelimit *error_limit)
{
	struct simple_ctrl_handle *sch = talloc_zero(ctx, struct simple_ctrl_handle);

	if (!sch)
		return nullptr;
	sch->fd = -1;
	talloc_set_destructor(sch, handle_destructor);
	sch->cfg.name = talloc_strdup(sch, "simple-ctrl");
	sch->cfg.remote_host = talloc_strdup(sch, host);
	sch->cfg.remote_port = port;
	sch->timeout_ms = timeout_ms;
	sch->error_limit = error_limit;

	/* A host name is looked up within the time-out too; messages keep naming it as given. */
	char addr[INET_ADDRSTRLEN];
	const char *why = nullptr;
	if (vorn_resolve_wait(host, timeout_ms, addr, &why) < 0) {
		ctrl_error(sch, "resolving host: %s\n", why);
		talloc_free(sch);
		return nullptr;
	}
	sch->fd = vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, addr, port,
	                         VORN_SOCK_F_CONNECT | VORN_SOCK_F_NONBLOCK);
	if (sch->fd < 0) {
		ctrl_error(sch, "connecting socket: %s\n", strerror(errno));
		talloc_free(sch);
		return nullptr;
	}
	step_start(sch, SIMPLE_CTRL_CONNECTING);
	return sch;
}

struct simple_ctrl_handle *simple_ctrl_start_open(void *ctx, const char *host, uint16_t port,
                                                  uint32_t timeout_ms,
                                                  struct vorn_ratelimit *error_limit,
                                                  void (*step_ended)(void *data), void *data)
{
	struct simple_ctrl_handle *sch = handle_open(ctx, host, port, timeout_ms, error_limit);

	if (!sch)
		return nullptr;
	sch->step_ended = step_ended;
	sch->step_ended_data = data;
	sch->loop_fd.fd = sch->fd;
	sch->loop_fd.cb = loop_fd_cb;
	sch->loop_fd.data = sch;
	vorn_timer_setup(&sch->step_timer, step_timer_cb, sch);
	loop_watch(sch);
	return sch;
}

struct simple_ctrl_handle *simple_ctrl_open(void *ctx, const char *host, uint16_t port,
                                            uint32_t timeout_ms)
{
	struct simple_ctrl_handle *sch = handle_open(ctx, host, port, timeout_ms, nullptr);

	if (sch && !step_finish(sch)) {
		talloc_free(sch);
		return nullptr;
	}
	return sch;
}

void simple_ctrl_set_timeout(struct simple_ctrl_handle *sch, uint32_t timeout_ms)
{
	sch->timeout_ms = timeout_ms;
}

void simple_ctrl_close(struct simple_ctrl_handle *sch)
{
	/* Also for a handle made without the destructor. */
	handle_destructor(sch);
	talloc_free(sch);
}

/* Frames the request text in the buffer, which the handle takes over, and starts sending it. */
static void request_start(struct simple_ctrl_handle *sch, struct msgb *msg)
{
	ipa_prepend_header_ext(msg, IPA_EXT_CTRL);
	ipa_prepend_header(msg, IPA_PROTO_EXT);
	rx_reset(sch);
	msgb_free(sch->tx);
	sch->tx = msg;
	step_start(sch, SIMPLE_CTRL_SENDING);
}

static struct msgb *request_alloc(const char *name)
{
	return msgb_alloc_headroom(CTRL_REQ_SIZE, CTRL_REQ_HEADROOM, name);
}

/* The CTRL message that the step received, handed to the caller; null after a failure. */
static struct msgb *take_reply(struct simple_ctrl_handle *sch)
{
	struct msgb *reply = sch->reply;

	sch->reply = nullptr;
	return sch->step == SIMPLE_CTRL_IDLE ? reply : nullptr;
}

struct msgb *simple_ctrl_receive(struct simple_ctrl_handle *sch)
{
	rx_reset(sch);
	step_start(sch, SIMPLE_CTRL_RECEIVING);
	step_finish(sch);
	return take_reply(sch);
}

size_t simple_ctrl_get_var_max(void)
{
	const int overhead = snprintf(nullptr, 0, CTRL_GET_FORMAT, UINT32_MAX, "");

	return (size_t)(CTRL_REQ_SIZE - CTRL_REQ_HEADROOM - overhead);
}

int simple_ctrl_start_get(struct simple_ctrl_handle *sch, const char *var)
{
	if (simple_ctrl_busy(sch))
		return -1;
	struct msgb *msg = request_alloc("CTRL GET");

	if (!msg)
		return -1;
	const uint32_t id = sch->next_id++;
	if (msgb_printf(msg, CTRL_GET_FORMAT, id, var) < 0) {
		msgb_free(msg);
		return -1;
	}
	request_start(sch, msg);
	return 0;
}

/* True when `text` is the peer's ERROR reply to request `id`: "ERROR", white space, the id in
 * decimal, and the end of the text or white space before the reason. */
static bool is_error_reply(const char *text, uint32_t id)
{
	static constexpr char keyword[] = "ERROR";
	const char *at = text + strlen(keyword);
	uint32_t rx_id;

	if (strncmp(text, keyword, strlen(keyword)) != 0 || !isspace((unsigned char)*at))
		return false;
	while (isspace((unsigned char)*at))
		at++;
	const auto [end, ec] = std::from_chars(at, at + strlen(at), rx_id);
	return ec == std::errc() && rx_id == id && (*end == '\0' || isspace((unsigned char)*end));
}

enum simple_ctrl_get_result simple_ctrl_get_reply(struct simple_ctrl_handle *sch, const char *var,
                                                  char **value)
{
	struct msgb *reply = take_reply(sch);

	*value = nullptr;
	if (!reply)
		return SIMPLE_CTRL_GET_FAILED;
	const char *text = reinterpret_cast<const char *>(reply->body_mark);
	unsigned int rx_id = 0;
	char *rx_var = nullptr, *rx_val = nullptr;
	enum simple_ctrl_get_result result = SIMPLE_CTRL_GET_FAILED;
	const uint32_t id = sch->next_id - 1;
	const int fields = sscanf(text, "GET_REPLY %u %ms %ms", &rx_id, &rx_var, &rx_val);
	if (fields == 2 || fields == 3) {
		/* A missing value is the empty text; a reply to another request gives nothing. */
		if (rx_id == id && strcmp(rx_var, var) == 0) {
			*value = rx_val ? rx_val : strdup("");
			rx_val = nullptr;
			result = *value ? SIMPLE_CTRL_GET_VALUE : SIMPLE_CTRL_GET_FAILED;
		} else {
			ctrl_error(sch, "reply to GET %u %s names id %u %.*s\n", id, var, rx_id,
			           CTRL_QUOTE_MAX, rx_var);
		}
	} else {
		ctrl_error(sch, "GET(%s) results in '%.*s'\n", var, CTRL_QUOTE_MAX, text);
		if (is_error_reply(text, id))
			result = SIMPLE_CTRL_GET_ERROR;
	}
	free(rx_var);
	free(rx_val);
	msgb_free(reply);
	return result;
}

char *simple_ctrl_get(struct simple_ctrl_handle *sch, const char *var)
{
	char *value;

	if (simple_ctrl_start_get(sch, var) < 0)
		return nullptr;
	step_finish(sch);
	simple_ctrl_get_reply(sch, var, &value);
	return value;
}

int simple_ctrl_set(struct simple_ctrl_handle *sch, const char *var, const char *val)
{
	struct msgb *msg = request_alloc("CTRL SET");

	if (!msg)
		return -1;
	const uint32_t id = sch->next_id++;
	if (msgb_printf(msg, "SET %u %s %s", id, var, val) < 0) {
		msgb_free(msg);
		return -1;
	}
	request_start(sch, msg);
	step_finish(sch);
	struct msgb *reply = take_reply(sch);
	if (!reply)
		return -1;

	const char *text = reinterpret_cast<const char *>(reply->body_mark);
	unsigned int rx_id = 0;
	char *rx_var = nullptr, *rx_val = nullptr;
	int result = -1;
	const int fields = sscanf(text, "SET_REPLY %u %ms %ms", &rx_id, &rx_var, &rx_val);
	if (fields == 3) {
		/* Confirmed only when the reply echoes this request's id, variable and value. */
		if (rx_id == id && strcmp(rx_var, var) == 0 && strcmp(rx_val, val) == 0)
			result = 0;
		else
			ctrl_error(sch, "reply to SET %u %s %s names id %u %.*s %.*s\n", id, var,
			           val, rx_id, CTRL_QUOTE_MAX, rx_var, CTRL_QUOTE_MAX, rx_val);
	} else {
		ctrl_error(sch, "SET(%s=%s) results in '%.*s'\n", var, val, CTRL_QUOTE_MAX, text);
	}
	free(rx_var);
	free(rx_val);
	msgb_free(reply);
	return result;
}
