/* CTRL client: CTRL texts in the IPA multiplex header over TCP, with time-outs. The blocking calls
 * serve one connection; the step-wise calls let the main loop run transactions on many
 * connections at once, beside everything else it waits for. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include "client.h"
#include "vorn/select.h"
#include "vorn/timer.h"

struct msgb;
struct vorn_ratelimit;

/* What a handle is doing. */
enum simple_ctrl_step {
	SIMPLE_CTRL_IDLE,       /* connected, nothing under way */
	SIMPLE_CTRL_CONNECTING, /* waiting for the connect to finish */
	SIMPLE_CTRL_SENDING,    /* waiting to send the request */
	SIMPLE_CTRL_RECEIVING,  /* reading the next CTRL message */
	SIMPLE_CTRL_FAILED,     /* the last step failed, after its error line (if it has one) */
};

/* One connection, a talloc object; the texts of `cfg` hang under it. Freeing it closes the
 * socket. */
struct simple_ctrl_handle {
	int fd;              /* TCP socket, blocking once connected */
	uint32_t next_id;    /* id of the next GET or SET; 0 after the open */
	uint32_t timeout_ms; /* limit of each step (connect, send, receive); 0 = none */
	struct host_cfg cfg; /* "simple-ctrl", host and port: names the peer in messages */
	struct vorn_ratelimit *error_limit; /* limits the error lines; null: all are written */
	enum simple_ctrl_step step;
	struct timespec deadline; /* end of the step under way, monotonic clock */
	struct msgb *tx;          /* the framed request being sent */
	unsigned char rx_header[3];
	unsigned int rx_header_got; /* bytes of rx_header read so far */
	struct msgb *rx;            /* the message whose payload is being read */
	struct msgb *reply;         /* the CTRL message received, until a caller takes it */
	/* Step-wise handles only: called from the main loop when a step has ended. */
	void (*step_ended)(void *data);
	void *step_ended_data;
	struct vorn_fd loop_fd;            /* in the main loop while a step is under way */
	struct vorn_timer_list step_timer; /* the end of that step */
};

/* Connects to host:port within the time-out (0: no limit); a handle under `ctx` (may be null), or
 * null after an error line on stderr. */
struct simple_ctrl_handle *simple_ctrl_open(void *ctx, const char *host, uint16_t port,
                                            uint32_t timeout_ms);
/* Every later step uses the new time-out. */
void simple_ctrl_set_timeout(struct simple_ctrl_handle *sch, uint32_t timeout_ms);
/* Closes the socket and frees the handle with everything under it. */
void simple_ctrl_close(struct simple_ctrl_handle *sch);
/* Next CTRL message, skipping (and reporting) other messages; its NUL-terminated text starts at
 * body_mark, the caller frees it with msgb_free. Null on failure, after an error line. */
struct msgb *simple_ctrl_receive(struct simple_ctrl_handle *sch);
/* The variable's value (empty when the reply has none) as a heap text to free(), or null. A
 * reply that names another id or variable gives null and an error line naming both. */
char *simple_ctrl_get(struct simple_ctrl_handle *sch, const char *var);
/* 0 when the peer confirmed the id, variable and value, -1 otherwise (a reply naming others gives
 * an error line naming both). */
int simple_ctrl_set(struct simple_ctrl_handle *sch, const char *var, const char *val);

/* Step-wise use: the main loop drives the steps. Starts connecting to host:port; the handle is
 * CONNECTING, or null after an error line. While a step is under way the handle's descriptor
 * waits in the main loop for what the step needs and a timer of the loop for the step's end; once
 * the step has ended (the handle is IDLE or FAILED), `step_ended` is called from the loop with
 * `data`, and may start the next step or free the handle. Freeing the handle takes its descriptor
 * and timer out of the loop. Its error lines go through `error_limit` (may be null), which must
 * outlive it. The blocking calls are not for such a handle. */
struct simple_ctrl_handle *simple_ctrl_start_open(void *ctx, const char *host, uint16_t port,
                                                  uint32_t timeout_ms,
                                                  struct vorn_ratelimit *error_limit,
                                                  void (*step_ended)(void *data), void *data);
/* Starts a GET of `var` (which must live until the reply is taken) on an idle or failed handle;
 * -1 without a message when a step is still under way, the request does not fit or memory is
 * short. */
int simple_ctrl_start_get(struct simple_ctrl_handle *sch, const char *var);
/* True while a step is under way. */
bool simple_ctrl_busy(const struct simple_ctrl_handle *sch);
/* How a started GET ended. */
enum simple_ctrl_get_result {
	SIMPLE_CTRL_GET_VALUE, /* the reply gave the value */
	/* The peer answered ERROR to this very request (it does not know the variable or cannot
	 * read it), after an error line: the connection is still in step for the next request. */
	SIMPLE_CTRL_GET_ERROR,
	/* No reply, or one that answers no request of this handle's (another id or variable, a
	 * malformed text), after an error line: a late reply may still come, so the connection is
	 * out of step. */
	SIMPLE_CTRL_GET_FAILED,
};
/* After a started GET has ended: how it came out, and with SIMPLE_CTRL_GET_VALUE the value as
 * simple_ctrl_get gives it in *value (null otherwise). */
enum simple_ctrl_get_result simple_ctrl_get_reply(struct simple_ctrl_handle *sch, const char *var,
                                                  char **value);
/* Longest variable name whose GET request fits into a request buffer, whatever its id. */
size_t simple_ctrl_get_var_max(void);
