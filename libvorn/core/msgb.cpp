/* Message buffers: one talloc block holding the header record and its storage, with headroom in
 * front of the data and tailroom behind it. */
#include "vorn/msgb.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <talloc.h>

#include "vorn/panic.h"

struct msgb *msgb_alloc(uint16_t size, const char *name)
{
	auto *msg =
	    static_cast<struct msgb *>(talloc_zero_size(nullptr, sizeof(struct msgb) + size));

	if (!msg)
		return nullptr;
	talloc_set_name_const(msg, name);
	msg->data_len = size;
	msg->head = reinterpret_cast<unsigned char *>(msg + 1);
	msg->data = msg->head;
	msg->tail = msg->head;
	return msg;
}

void msgb_free(struct msgb *msg)
{
	talloc_free(msg);
}

struct msgb *msgb_alloc_headroom(uint16_t size, uint16_t headroom, const char *name)
{
	VORN_ASSERT(size >= headroom);
	struct msgb *msg = msgb_alloc(size, name);

	if (msg)
		msgb_reserve(msg, headroom);
	return msg;
}

void msgb_reserve(struct msgb *msg, uint16_t n)
{
	VORN_ASSERT(msg->len == 0);
	VORN_ASSERT(n <= msgb_tailroom(msg));
	msg->data += n;
	msg->tail += n;
}

uint16_t msgb_tailroom(const struct msgb *msg)
{
	return msg->head + msg->data_len - msg->tail;
}

uint16_t msgb_headroom(const struct msgb *msg)
{
	return msg->data - msg->head;
}

unsigned char *msgb_put(struct msgb *msg, uint16_t n)
{
	unsigned char *old_tail = msg->tail;

	if (msgb_tailroom(msg) < n)
		vorn_panic(
		    "msgb(%p): Not enough tailroom msgb_put (allocated %u, head at %u, len %u, "
		    "tailroom %u < want tailroom %u)\n",
		    static_cast<void *>(msg), msg->data_len, msgb_headroom(msg), msg->len,
		    msgb_tailroom(msg), n);
	msg->tail += n;
	msg->len += n;
	return old_tail;
}

unsigned char *msgb_push(struct msgb *msg, uint16_t n)
{
	if (msgb_headroom(msg) < n)
		vorn_panic(
		    "msgb(%p): Not enough headroom msgb_push (allocated %u, head at %u, len %u, "
		    "headroom %u < want headroom %u)\n",
		    static_cast<void *>(msg), msg->data_len, msgb_headroom(msg), msg->len,
		    msgb_headroom(msg), n);
	msg->data -= n;
	msg->len += n;
	return msg->data;
}

int msgb_printf(struct msgb *msg, const char *fmt, ...)
{
	va_list ap;

	/* Formatted apart first: vsnprintf into the tailroom would need one byte more for its NUL
	 * and cut a text that fills the tailroom exactly. */
	va_start(ap, fmt);
	char *text = talloc_vasprintf(nullptr, fmt, ap);
	va_end(ap);
	if (!text)
		return -1;

	size_t n = talloc_get_size(text) - 1;
	int rc = -1;
	if (n <= msgb_tailroom(msg)) {
		memcpy(msgb_put(msg, static_cast<uint16_t>(n)), text, n);
		rc = static_cast<int>(n);
	}
	talloc_free(text);
	return rc;
}

unsigned char *msgb_data(const struct msgb *msg)
{
	return msg->data;
}

uint16_t msgb_length(const struct msgb *msg)
{
	return msg->len;
}

const char *msgb_hexdump(const struct msgb *msg)
{
	/* Three characters per byte: data longer than (sizeof(dump) - 1) / 3 = 1365 bytes is shown
	 * up to that length only, the rest is left out. */
	static char dump[4096];
	size_t pos = 0;

	dump[0] = '\0';
	for (uint16_t i = 0; i < msg->len && pos + 3 < sizeof(dump); i++)
		pos += snprintf(dump + pos, sizeof(dump) - pos, "%02x ", msg->data[i]);
	return dump;
}
