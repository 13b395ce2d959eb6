/* Socket set-up: name resolution and a TCP socket bound or connected in one call. */
#pragma once

#include <cstdint>

/* Flags of vorn_sock_init. */
constexpr unsigned int VORN_SOCK_F_CONNECT = 1; /* connect to host and port */
constexpr unsigned int VORN_SOCK_F_BIND = 2;    /* bind to host and port */
constexpr unsigned int VORN_SOCK_F_NONBLOCK =
    4; /* non-blocking socket; connect in progress is success */

/* Resolves `host` (null: any address for a bind, loopback for a connect) and the numeric `port`
 * and makes a socket of the given family, type and protocol that is connected to, or bound to
 * (with SO_REUSEADDR, and listening when it is a stream socket), the first address that works.
 * Returns the descriptor (close-on-exec), or -1 with errno set: ENXIO when the name does not
 * resolve, EINVAL when both connect and bind are asked for, else the failing call's error. */
int vorn_sock_init(uint16_t family, uint16_t type, uint8_t proto, const char *host, uint16_t port,
                   unsigned int flags);
