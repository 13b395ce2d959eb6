/* Blocking CTRL client: CTRL texts in the IPA multiplex header over TCP, with time-outs. */
#pragma once

#include <cstdint>
#include "client.h"

struct msgb;

/* One open connection, a talloc object; the texts of `cfg` hang under it. */
struct simple_ctrl_handle {
	int fd;              /* connected TCP socket, blocking */
	uint32_t next_id;    /* id of the next GET or SET; 0 after the open */
	uint32_t timeout_ms; /* limit of each wait for the peer; 0 = none */
	struct host_cfg cfg; /* "simple-ctrl", host and port: names the peer in messages */
};

/* Connects to host:port within the time-out (0: no limit); a handle under `ctx` (may be null), or
 * null after an error line on stderr. */
struct simple_ctrl_handle *simple_ctrl_open(void *ctx, const char *host, uint16_t port,
                                            uint32_t timeout_ms);
/* Every later wait uses the new time-out. */
void simple_ctrl_set_timeout(struct simple_ctrl_handle *sch, uint32_t timeout_ms);
/* Closes the socket and frees the handle with everything under it. */
void simple_ctrl_close(struct simple_ctrl_handle *sch);
/* Next CTRL message, skipping (and reporting) other messages; its NUL-terminated text starts at
 * body_mark, the caller frees it with msgb_free. Null on failure, after an error line. */
struct msgb *simple_ctrl_receive(struct simple_ctrl_handle *sch);
/* The variable's value (empty when the reply has none) as a heap text to free(), or null. */
char *simple_ctrl_get(struct simple_ctrl_handle *sch, const char *var);
/* 0 when the peer confirmed the variable and value, -1 otherwise. */
int simple_ctrl_set(struct simple_ctrl_handle *sch, const char *var, const char *val);
