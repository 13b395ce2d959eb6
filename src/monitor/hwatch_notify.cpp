/* systemd's notify protocol: one datagram of "KEY=VALUE" lines per message, sent on an AF_UNIX
 * datagram socket to the path in $NOTIFY_SOCKET. */
#include "hwatch_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vorn/escape.h"

/* The socket made at the first message and kept; -1 before, -2 once it has failed for good. */
static int notify_fd = -1;
/* A send has failed and said so: a manager that has gone away is not reported once a second. */
static bool notify_send_warned;

/* The address named by $NOTIFY_SOCKET; false (after a message) when it does not fit. The
 * environment may hold anything: the name is quoted escaped. */
static bool notify_address(const char *name, struct sockaddr_un *addr, socklen_t *len)
{
	const size_t name_len = strlen(name);

	if (name_len == 0 || name_len >= sizeof(addr->sun_path)) {
		vorn_log_printf(stderr, "NOTIFY_SOCKET is not a usable socket name: %s\n", name);
		return false;
	}
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	memcpy(addr->sun_path, name, name_len);
	/* An abstract name has no terminating NUL: its length is the address's. */
	if (name[0] == '@')
		addr->sun_path[0] = '\0';
	*len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_len +
	                              (name[0] == '@' ? 0 : 1));
	return true;
}

void hwatch_notify(const char *state)
{
	const char *name = getenv("NOTIFY_SOCKET");
	struct sockaddr_un addr;
	socklen_t addr_len;

	if (!name || notify_fd == -2)
		return;
	if (!notify_address(name, &addr, &addr_len)) {
		notify_fd = -2;
		return;
	}
	if (notify_fd < 0) {
		notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (notify_fd < 0) {
			perror("NOTIFY_SOCKET socket");
			notify_fd = -2;
			return;
		}
	}
	/* The monitor never waits for the service manager: a full queue loses this message, and
	 * the next report sends another. */
	if (sendto(notify_fd, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
	           reinterpret_cast<const struct sockaddr *>(&addr), addr_len) < 0 &&
	    errno != EAGAIN && !notify_send_warned) {
		vorn_log_printf(stderr, "NOTIFY_SOCKET %s: %s\n", name, strerror(errno));
		notify_send_warned = true;
	}
}

void hwatch_notify_ready(bool daemonized)
{
	char state[64];

	/* The parent of -D is the process the service manager started; the child that keeps
	 * running takes over as the service's main process. */
	if (daemonized)
		snprintf(state, sizeof(state), "READY=1\nMAINPID=%ld", static_cast<long>(getpid()));
	else
		snprintf(state, sizeof(state), "READY=1");
	hwatch_notify(state);
}
