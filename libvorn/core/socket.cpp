/* Socket set-up: resolves host and port and returns a socket connected to, or bound to (and
 * listening on), the first address that works. */
#include "vorn/socket.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

/* Connects or binds one fresh socket; the descriptor, or -1 with errno set. */
static int sock_setup_one(const struct addrinfo *ai, unsigned int flags)
{
	int type = ai->ai_socktype | SOCK_CLOEXEC;

	if (flags & VORN_SOCK_F_NONBLOCK)
		type |= SOCK_NONBLOCK;
	int sfd = socket(ai->ai_family, type, ai->ai_protocol);
	if (sfd < 0)
		return -1;

	int rc = 0;
	if (flags & VORN_SOCK_F_CONNECT) {
		rc = connect(sfd, ai->ai_addr, ai->ai_addrlen);
		/* A non-blocking connect goes on in the background; the caller waits for it. */
		if (rc < 0 && errno == EINPROGRESS)
			rc = 0;
	} else if (flags & VORN_SOCK_F_BIND) {
		int on = 1;
		rc = setsockopt(sfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		if (rc == 0)
			rc = bind(sfd, ai->ai_addr, ai->ai_addrlen);
		if (rc == 0 && ai->ai_socktype == SOCK_STREAM)
			rc = listen(sfd, SOMAXCONN);
	}
	if (rc < 0) {
		int err = errno;
		close(sfd);
		errno = err;
		return -1;
	}
	return sfd;
}

int vorn_sock_init(uint16_t family, uint16_t type, uint8_t proto, const char *host, uint16_t port,
                   unsigned int flags)
{
	if ((flags & VORN_SOCK_F_CONNECT) && (flags & VORN_SOCK_F_BIND)) {
		errno = EINVAL;
		return -1;
	}

	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_socktype = type;
	hints.ai_protocol = proto;
	hints.ai_flags = AI_NUMERICSERV;
	if (flags & VORN_SOCK_F_BIND)
		hints.ai_flags |= AI_PASSIVE;

	char portbuf[6];
	snprintf(portbuf, sizeof(portbuf), "%u", port);

	struct addrinfo *result = nullptr;
	int rc = getaddrinfo(host, portbuf, &hints, &result);
	if (rc != 0) {
		/* The look-up's own codes are no errno values: a name that does not resolve is
		 * reported as "no such device or address". */
		if (rc == EAI_MEMORY)
			errno = ENOMEM;
		else if (rc != EAI_SYSTEM)
			errno = ENXIO;
		return -1;
	}

	int sfd = -1;
	errno = ENXIO;
	for (const struct addrinfo *ai = result; ai; ai = ai->ai_next) {
		sfd = sock_setup_one(ai, flags);
		if (sfd >= 0)
			break;
	}
	int err = errno;
	freeaddrinfo(result);
	errno = err;
	return sfd;
}
