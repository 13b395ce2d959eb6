/* Message buffers: byte storage with headroom, data and tailroom, and two marks for the user. */
#pragma once

#include <cstdint>

struct msgb {
	unsigned char *header_mark; /* the user's mark: start of a received header; null at first */
	unsigned char *body_mark;   /* the user's mark: start of the payload; null at first */
	uint16_t data_len;          /* size of the storage */
	uint16_t len;               /* bytes between data and tail */
	unsigned char *head;        /* storage start */
	unsigned char *data;        /* data start */
	unsigned char *tail;        /* data end */
};

/* New empty buffer of `size` bytes at the top of talloc, named `name` (kept by pointer, like a
 * string literal); null when memory is short. */
struct msgb *msgb_alloc(uint16_t size, const char *name);
/* Releases the buffer; null is accepted. */
void msgb_free(struct msgb *msg);
/* Like msgb_alloc, then reserves `headroom`; panics when size < headroom. */
struct msgb *msgb_alloc_headroom(uint16_t size, uint16_t headroom, const char *name);
/* Moves data start and end forward by `n` bytes of an empty buffer; panics without room. */
void msgb_reserve(struct msgb *msg, uint16_t n);
/* Bytes between data end and storage end. */
uint16_t msgb_tailroom(const struct msgb *msg);
/* Bytes between storage start and data start. */
uint16_t msgb_headroom(const struct msgb *msg);
/* Extends the data by `n` bytes at the end and returns the old data end; panics without room. */
unsigned char *msgb_put(struct msgb *msg, uint16_t n);
/* Extends the data by `n` bytes at the front and returns the new data start; panics without room.
 */
unsigned char *msgb_push(struct msgb *msg, uint16_t n);
/* Appends the formatted text without its NUL and returns its length; negative (and nothing
 * appended) when it does not fit. */
int msgb_printf(struct msgb *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Data start. */
unsigned char *msgb_data(const struct msgb *msg);
/* Data length. */
uint16_t msgb_length(const struct msgb *msg);
/* Hex dump of the data, "xx " per byte, in a static buffer that the next call overwrites; data
 * beyond the first 1365 bytes is left out. */
const char *msgb_hexdump(const struct msgb *msg);
