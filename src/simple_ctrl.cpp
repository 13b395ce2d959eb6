/* Blocking CTRL client: one TCP connection per handle, every CTRL text framed in the IPA multiplex
 * header, GET and SET transactions and a plain receive. The connect, each send and each receive
 * as a whole are bounded by the handle's time-out (0: no limit); errors are one
 * "CTRL host:port error: " line on stderr. */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

#include "simple_ctrl.h"
#include "vorn/ipa.h"
#include "vorn/msgb.h"
#include "vorn/resolve.h"
#include "vorn/socket.h"
#include "vorn/timer.h"

/* A request buffer: room for the IPA header and extension byte, and 512 bytes of request text. */
constexpr uint16_t CTRL_REQ_SIZE = 520;
constexpr uint16_t CTRL_REQ_HEADROOM = 8;
/* A received message is kept with its header and a trailing NUL in a buffer whose size is a
 * 16-bit number, which bounds the payload it can take. */
constexpr unsigned int CTRL_RX_MAX_PAYLOAD = UINT16_MAX - IPA_HEADER_LEN - 1;

/* Prints one error line naming the peer. The peer text is made and freed here, so that errors on
 * a long-lived handle (skipped messages in monitor mode) don't pile up texts under it. */
static void ctrl_error(struct simple_ctrl_handle *sch, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void ctrl_error(struct simple_ctrl_handle *sch, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	char *peer = make_authority(sch, &sch->cfg);
	fprintf(stderr, "CTRL %s error: ", peer ? peer : "");
	vfprintf(stderr, fmt, ap);
	talloc_free(peer);
	va_end(ap);
}

/* The end of one bounded wait, or none for a time-out of 0. */
struct wait_limit {
	bool unlimited;
	struct timespec deadline; /* monotonic clock */
};

static struct wait_limit wait_limit_start(uint32_t timeout_ms)
{
	return {timeout_ms == 0, vorn_deadline_after_us(timeout_ms * 1000LL)};
}

/* Milliseconds left as poll() takes them: -1 waits without limit. */
static int wait_limit_left_ms(const struct wait_limit *limit)
{
	return limit->unlimited ? -1 : vorn_ms_until(&limit->deadline);
}

/* Waits until `fd` has one of `events` (or an error or hang-up, which the following call then
 * reports) or the limit has passed: 1 ready, 0 timed out, -1 failed with errno set. A signal that
 * interrupts the wait does not end it early. */
static int wait_fd(int fd, short events, const struct wait_limit *limit)
{
	struct pollfd pfd = {fd, events, 0};
	int rc;

	do {
		rc = poll(&pfd, 1, wait_limit_left_ms(limit));
	} while (rc < 0 && errno == EINTR);
	return rc > 0 ? 1 : rc;
}

/* Reads exactly `len` bytes, which may arrive in several pieces, all before the limit. Returns
 * `len`, fewer when the peer closed the connection first, -1 when a wait or read failed, or
 * -ETIMEDOUT. */
static int read_timeout(int fd, unsigned char *buf, unsigned int len,
                        const struct wait_limit *limit)
{
	unsigned int got = 0;

	while (got < len) {
		const int ready = wait_fd(fd, POLLIN, limit);
		if (ready < 0)
			return -1;
		if (ready == 0)
			return -ETIMEDOUT;
		const ssize_t n = read(fd, buf + got, len - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += (unsigned int)n;
	}
	return (int)got;
}

/* One bounded wait and one send. MSG_NOSIGNAL makes a peer that has gone away an EPIPE error
 * instead of a SIGPIPE that would end the process. Returns the bytes sent, -1 or -ETIMEDOUT. */
static ssize_t write_timeout(int fd, const unsigned char *buf, unsigned int len,
                             uint32_t timeout_ms)
{
	const struct wait_limit limit = wait_limit_start(timeout_ms);
	const int ready = wait_fd(fd, POLLOUT, &limit);
	ssize_t n;

	if (ready < 0)
		return -1;
	if (ready == 0)
		return -ETIMEDOUT;
	do {
		n = send(fd, buf, len, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	return n;
}

/* Waits for the started connect to finish and makes the socket blocking; prints why it failed. */
static int connect_finish(struct simple_ctrl_handle *sch, int fd, uint32_t timeout_ms)
{
	const struct wait_limit limit = wait_limit_start(timeout_ms);
	int err = 0;
	socklen_t err_len = sizeof(err);
	int blocking = 0;

	const int ready = wait_fd(fd, POLLOUT, &limit);
	if (ready == 0) {
		ctrl_error(sch, "timeout during connect\n");
		return -1;
	}
	if (ready < 0) {
		ctrl_error(sch, "error connecting socket: %s\n", strerror(errno));
		return -1;
	}
	/* A refused or failed connect makes the socket writable too: only its outcome tells. */
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0)
		err = errno;
	if (err) {
		ctrl_error(sch, "error connecting socket: %s\n", strerror(err));
		return -1;
	}
	if (ioctl(fd, FIONBIO, &blocking) < 0) {
		ctrl_error(sch, "cannot set socket blocking: %s\n", strerror(errno));
		return -1;
	}
	return 0;
}

struct simple_ctrl_handle *simple_ctrl_open(void *ctx, const char *host, uint16_t port,
                                            uint32_t timeout_ms)
{
	struct simple_ctrl_handle *sch = talloc_zero(ctx, struct simple_ctrl_handle);

	if (!sch)
		return nullptr;
	sch->fd = -1;
	sch->cfg.name = talloc_strdup(sch, "simple-ctrl");
	sch->cfg.remote_host = talloc_strdup(sch, host);
	sch->cfg.remote_port = port;

	/* A host name is looked up within the time-out too; messages keep naming it as given. */
	char addr[INET_ADDRSTRLEN];
	const char *why = nullptr;
	if (vorn_resolve_wait(host, timeout_ms, addr, &why) < 0) {
		ctrl_error(sch, "resolving host: %s\n", why);
		talloc_free(sch);
		return nullptr;
	}
	const int fd = vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, addr, port,
	                              VORN_SOCK_F_CONNECT | VORN_SOCK_F_NONBLOCK);
	if (fd < 0) {
		ctrl_error(sch, "connecting socket: %s\n", strerror(errno));
		talloc_free(sch);
		return nullptr;
	}
	if (connect_finish(sch, fd, timeout_ms) < 0) {
		close(fd);
		talloc_free(sch);
		return nullptr;
	}
	sch->fd = fd;
	sch->timeout_ms = timeout_ms;
	return sch;
}

void simple_ctrl_set_timeout(struct simple_ctrl_handle *sch, uint32_t timeout_ms)
{
	sch->timeout_ms = timeout_ms;
}

void simple_ctrl_close(struct simple_ctrl_handle *sch)
{
	close(sch->fd);
	talloc_free(sch);
}

/* One framed message, header and payload read completely before the limit. The buffer's
 * header_mark points at the IPA header, its body_mark at the payload. */
static struct msgb *simple_ipa_receive(struct simple_ctrl_handle *sch,
                                       const struct wait_limit *limit)
{
	unsigned char header[IPA_HEADER_LEN];
	int rc = read_timeout(sch->fd, header, sizeof(header), limit);

	if (rc < 0) {
		ctrl_error(sch, "read(): %d\n", rc);
		return nullptr;
	}
	if (rc < (int)sizeof(header)) {
		ctrl_error(sch, "short read (header)\n");
		return nullptr;
	}
	const unsigned int len = (unsigned int)header[0] << 8 | header[1];
	if (len > CTRL_RX_MAX_PAYLOAD) {
		ctrl_error(sch, "message too long (%u bytes)\n", len);
		return nullptr;
	}
	struct msgb *msg = msgb_alloc((uint16_t)(len + sizeof(header) + 1), "CTRL Rx");
	if (!msg)
		return nullptr;
	msg->header_mark = msgb_put(msg, sizeof(header));
	memcpy(msg->header_mark, header, sizeof(header));
	msg->body_mark = msgb_data(msg) + msgb_length(msg);

	rc = read_timeout(sch->fd, msg->body_mark, len, limit);
	if (rc != (int)len) {
		ctrl_error(sch, "short read (payload)\n");
		msgb_free(msg);
		return nullptr;
	}
	msgb_put(msg, (uint16_t)len);
	return msg;
}

struct msgb *simple_ctrl_receive(struct simple_ctrl_handle *sch)
{
	/* One time-out for the whole receive: a peer that sends message after message that is not
	 * CTRL, each within the time-out, would otherwise hold the caller for as long as it likes.
	 */
	const struct wait_limit limit = wait_limit_start(sch->timeout_ms);

	for (;;) {
		struct msgb *msg = simple_ipa_receive(sch, &limit);
		if (!msg)
			return nullptr;
		const unsigned char *end = msgb_data(msg) + msgb_length(msg);
		if (msg->header_mark[2] == IPA_PROTO_EXT && end > msg->body_mark &&
		    msg->body_mark[0] == IPA_EXT_CTRL) {
			msg->body_mark++;
			*msgb_put(msg, 1) = '\0';
			return msg;
		}
		ctrl_error(sch, "unknown IPA message %s\n", msgb_hexdump(msg));
		msgb_free(msg);
	}
}

/* Frames the request text in the buffer and writes it; the buffer is freed on every path. */
static int simple_ctrl_send(struct simple_ctrl_handle *sch, struct msgb *msg)
{
	int result = 0;

	ipa_prepend_header_ext(msg, IPA_EXT_CTRL);
	ipa_prepend_header(msg, IPA_PROTO_EXT);
	const ssize_t rc =
	    write_timeout(sch->fd, msgb_data(msg), msgb_length(msg), sch->timeout_ms);
	if (rc < 0) {
		ctrl_error(sch, "write(): %d\n", (int)rc);
		result = (int)rc;
	} else if (rc < msgb_length(msg)) {
		ctrl_error(sch, "short write\n");
		result = -1;
	}
	msgb_free(msg);
	return result;
}

/* Sends the request and returns the next CTRL message, whatever it says. */
static struct msgb *simple_ctrl_xceive(struct simple_ctrl_handle *sch, struct msgb *msg)
{
	if (simple_ctrl_send(sch, msg) < 0)
		return nullptr;
	return simple_ctrl_receive(sch);
}

char *simple_ctrl_get(struct simple_ctrl_handle *sch, const char *var)
{
	struct msgb *msg = msgb_alloc_headroom(CTRL_REQ_SIZE, CTRL_REQ_HEADROOM, "CTRL GET");

	if (!msg)
		return nullptr;
	const uint32_t id = sch->next_id++;
	if (msgb_printf(msg, "GET %u %s", id, var) < 0) {
		msgb_free(msg);
		return nullptr;
	}
	struct msgb *reply = simple_ctrl_xceive(sch, msg);
	if (!reply)
		return nullptr;

	const char *text = reinterpret_cast<const char *>(reply->body_mark);
	unsigned int rx_id = 0;
	char *rx_var = nullptr, *rx_val = nullptr, *value = nullptr;
	const int fields = sscanf(text, "GET_REPLY %u %ms %ms", &rx_id, &rx_var, &rx_val);
	if (fields == 2 || fields == 3) {
		/* A missing value is the empty text; a reply to another request gives nothing. */
		if (rx_id == id && strcmp(rx_var, var) == 0) {
			value = rx_val ? rx_val : strdup("");
			rx_val = nullptr;
		}
	} else {
		ctrl_error(sch, "GET(%s) results in '%s'\n", var, text);
	}
	free(rx_var);
	free(rx_val);
	msgb_free(reply);
	return value;
}

int simple_ctrl_set(struct simple_ctrl_handle *sch, const char *var, const char *val)
{
	struct msgb *msg = msgb_alloc_headroom(CTRL_REQ_SIZE, CTRL_REQ_HEADROOM, "CTRL SET");

	if (!msg)
		return -1;
	const uint32_t id = sch->next_id++;
	if (msgb_printf(msg, "SET %u %s %s", id, var, val) < 0) {
		msgb_free(msg);
		return -1;
	}
	struct msgb *reply = simple_ctrl_xceive(sch, msg);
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
	} else {
		ctrl_error(sch, "SET(%s=%s) results in '%s'\n", var, val, text);
	}
	free(rx_var);
	free(rx_val);
	msgb_free(reply);
	return result;
}
