/* Name look-ups that never block the main loop: a c-ares channel whose sockets and time-outs join
 * the loop's poll and timers, and a look-up waited for within a time-out for callers without a
 * loop. Names resolve to one IPv4 address, given as dotted text. */
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct vorn_resolver;

/* Outcome of one look-up: the first IPv4 address of the name, or null and why not. */
typedef void (*vorn_resolve_cb)(void *data, const char *addr, const char *error);

/* True when `host` is a dotted IPv4 address, which needs no look-up. */
bool vorn_host_is_numeric(const char *host);

/* New resolver under `ctx` whose look-ups the main loop runs; each name server is asked `tries`
 * times, the first time with a limit of `timeout_ms` (c-ares doubles it for later rounds). It
 * reads the system's resolver configuration now. Null when memory is short or c-ares can't start;
 * freeing it (or `ctx`) cancels its look-up without a callback and closes its sockets. */
struct vorn_resolver *vorn_resolver_create(void *ctx, int timeout_ms, int tries);
/* Starts looking `name` up; `cb` runs from the main loop once, when it has ended (never from
 * inside this call). Returns 0, or -EBUSY while a look-up is still running. */
int vorn_resolver_lookup(struct vorn_resolver *res, const char *name, vorn_resolve_cb cb,
                         void *data);

/* Resolves `host` into `addr` (a dotted address is copied as it is, without starting c-ares),
 * waiting at most `timeout_ms` (0: as long as the name servers take) on the resolver's own sockets
 * only: no other descriptor or timer of the main loop runs meanwhile. Returns 0, or a negative
 * error number (-ETIMEDOUT when the time was up, -ENXIO when the name has no IPv4 address,
 * -ENOMEM) with `*why` set to a text that says why. */
int vorn_resolve_wait(const char *host, uint32_t timeout_ms, char (&addr)[INET_ADDRSTRLEN],
                      const char **why);
