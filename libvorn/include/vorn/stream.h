/* Reconnecting TCP stream client: a non-blocking connection run by the main loop, with a send
 * queue, and a new attempt after a time-out whenever an attempt fails or the connection is lost. */
#pragma once

#include <cstdint>

struct msgb;
struct vorn_stream_cli;

/* Callbacks run only from the main loop (vorn_select_main), never from inside a call into this
 * module. Their result is not looked at.
 * - connect: the TCP connection has been established.
 * - disconnect: an established connection was lost (end of stream, receive or send error). A
 *   failed connection attempt does not run it, and neither does destroying the client.
 * - read: data (or the end of the stream) can be read; it must call vorn_stream_cli_recv, which
 *   is also how the end of the stream is noticed. */
typedef int (*vorn_stream_cli_cb)(struct vorn_stream_cli *cli);
/* Runs from the main loop when the host name could not be looked up, with c-ares's reason. The
 * attempt is retried after the reconnect time-out like a refused connect; the callback runs
 * again only after a look-up has succeeded in between, so a name server that stays silent is
 * reported once. */
typedef void (*vorn_stream_cli_error_cb)(struct vorn_stream_cli *cli, const char *why);

/* New closed client allocated under `ctx` (freeing `ctx` destroys it too); null when memory is
 * short. The reconnect time-out is 5 seconds until set. */
struct vorn_stream_cli *vorn_stream_cli_create(void *ctx);
/* Host name or dotted address to connect to (a copy is kept); used by the next attempt. A name is
 * looked up anew at every attempt, without blocking (c-ares, run by the main loop); a dotted
 * address needs no look-up. */
void vorn_stream_cli_set_addr(struct vorn_stream_cli *cli, const char *addr);
/* TCP port to connect to; used by the next attempt. */
void vorn_stream_cli_set_port(struct vorn_stream_cli *cli, uint16_t port);
/* Seconds between a failed attempt or a lost connection and the next attempt (negative: 0). */
void vorn_stream_cli_set_reconnect_timeout(struct vorn_stream_cli *cli, int seconds);
void vorn_stream_cli_set_read_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb);
void vorn_stream_cli_set_connect_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb);
void vorn_stream_cli_set_disconnect_cb(struct vorn_stream_cli *cli, vorn_stream_cli_cb cb);
void vorn_stream_cli_set_resolve_error_cb(struct vorn_stream_cli *cli, vorn_stream_cli_error_cb cb);
/* The user's pointer, for the callbacks. */
void vorn_stream_cli_set_data(struct vorn_stream_cli *cli, void *data);
void *vorn_stream_cli_get_data(const struct vorn_stream_cli *cli);
/* Starts connecting (looking the name up first) without waiting. An attempt that fails (at once
 * or later) is retried after the reconnect time-out, for as long as the client exists. Returns 0,
 * -EINVAL without an address, or -EALREADY when the client is connecting (a look-up included) or
 * connected already. */
int vorn_stream_cli_open(struct vorn_stream_cli *cli);
/* Queues the buffer's data for sending and takes the buffer in every case. Returns 0, or
 * -ENOTCONN (buffer freed) when the client is neither connecting (a look-up included) nor
 * connected. The queue is
 * dropped when the connection ends. */
int vorn_stream_cli_send(struct vorn_stream_cli *cli, struct msgb *msg);
/* True while queued data has not all been handed to the socket (a peer that stops reading keeps
 * it so once the socket is full). */
bool vorn_stream_cli_tx_pending(const struct vorn_stream_cli *cli);
/* Moves what has arrived (at most the buffer's tailroom) to the end of the buffer's data.
 * Returns the number of bytes, 0 at the end of the stream, or a negative error number: -EAGAIN
 * when nothing is there yet, -ENOBUFS without tailroom, -ENOTCONN when not connected, or the
 * receive error. The end of the stream and receive errors end the connection once the read
 * callback has returned. */
int vorn_stream_cli_recv(struct vorn_stream_cli *cli, struct msgb *msg);
/* Closes the connection, cancels any pending attempt and frees the client; no callback runs.
 * Freeing the owner context does the same. Null is accepted. Not for use inside the client's own
 * callbacks. */
void vorn_stream_cli_destroy(struct vorn_stream_cli *cli);
