/* Fuzz target: the CTRL client's receive path, framing and GET/SET reply parsing. The input's first
 * byte picks the transactions, the rest is what the peer sends: it is written to one end of a
 * socket pair, whose other end is the handle's connection, and then the peer's side is closed,
 * so that every read ends at once and no wait runs into the time-out. */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "simple_ctrl.h"
#include "vorn/msgb.h"

/* Transactions per input; each needs at least a 3-byte header, so a longer input is mostly
 * cut short by its own end. */
constexpr int MAX_TRANSACTIONS = 64;

static size_t talloc_mark;

enum transaction { GET, SET, RECEIVE };

/* The first byte's choice: only GETs, only SETs, only receives, or the three in turn. */
static enum transaction pick(uint8_t mode, int i)
{
	const unsigned int kind = mode % 4;

	return static_cast<enum transaction>(kind < 3 ? kind : (unsigned int)i % 3);
}

/* A handle as simple_ctrl_open leaves it, on a connection that is already there. */
static struct simple_ctrl_handle *handle_on(int fd)
{
	struct simple_ctrl_handle *sch = talloc_zero(nullptr, struct simple_ctrl_handle);

	if (!sch)
		abort();
	sch->fd = fd;
	sch->timeout_ms = 100;
	sch->cfg.name = talloc_strdup(sch, "simple-ctrl");
	sch->cfg.remote_host = talloc_strdup(sch, "127.0.0.1");
	sch->cfg.remote_port = 4249;
	return sch;
}

/* Writes what fits into the socket without blocking, then ends the peer's stream. */
static void peer_send_and_close(int fd, const uint8_t *data, size_t size)
{
	while (size > 0) {
		const ssize_t n = write(fd, data, size);
		if (n <= 0)
			break;
		data += n;
		size -= (size_t)n;
	}
	shutdown(fd, SHUT_WR);
}

static bool nothing_left(int fd)
{
	int pending = 0;

	return ioctl(fd, FIONREAD, &pending) < 0 || pending == 0;
}

static void run_transaction(struct simple_ctrl_handle *sch, enum transaction t)
{
	switch (t) {
	case GET:
		free(simple_ctrl_get(sch, "foo"));
		break;
	case SET:
		simple_ctrl_set(sch, "foo", "bar");
		break;
	case RECEIVE:
		msgb_free(simple_ctrl_receive(sch));
		break;
	}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int sv[2];

	if (size == 0)
		return 0;
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		abort();
	/* The socket buffers take a whole 64 KiB message; what does not fit is left out. */
	const int sndbuf = 256 * 1024;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	peer_send_and_close(sv[0], data + 1, size - 1);

	struct simple_ctrl_handle *sch = handle_on(sv[1]);
	for (int i = 0; i < MAX_TRANSACTIONS && !nothing_left(sv[1]); i++)
		run_transaction(sch, pick(data[0], i));
	simple_ctrl_close(sch);
	close(sv[0]);
	fuzz_talloc_check(talloc_mark, "CTRL transactions");
	return 0;
}
