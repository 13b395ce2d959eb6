/* Tests of the message buffers, the IPA header helpers, the intrusive list and the panic texts. */
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "talloc_test.h"
#include "vorn/ipa.h"
#include "vorn/linuxlist.h"
#include "vorn/msgb.h"
#include "vorn/panic.h"

/* Buffers are top-level talloc blocks: with null tracking on, every test must leave the count of
 * top-level blocks as it found it. */
using msgb_test = top_level_blocks_test;

// Copies only the bytes between the data start and the tail, without headroom or tailroom.
static std::vector<unsigned char> data_of(const struct msgb *msg)
{
	return {msgb_data(msg), msgb_data(msg) + msgb_length(msg)};
}

TEST_F(msgb_test, alloc_gives_an_empty_named_top_level_buffer)
{
	struct msgb *msg = msgb_alloc(1024, "OpenVPN");
	ASSERT_NE(msg, nullptr);
	EXPECT_STREQ(talloc_get_name(msg), "OpenVPN");
	// With null tracking on, a top-level block has a parent that is not null, so the parent is
	// compared with that of another block made at the top. This helper block must be freed too, or
	// the fixture's count would be off.
	void *top = talloc_new(nullptr);
	EXPECT_EQ(talloc_parent(msg), talloc_parent(top)) << "not at the top of talloc";
	talloc_free(top);
	EXPECT_EQ(msg->header_mark, nullptr);
	EXPECT_EQ(msg->body_mark, nullptr);
	EXPECT_EQ(msgb_length(msg), 0);
	EXPECT_EQ(msgb_headroom(msg), 0);
	EXPECT_EQ(msgb_tailroom(msg), 1024);
	msgb_free(msg);
	msgb_free(nullptr);
}

TEST_F(msgb_test, headroom_put_and_push_move_the_data_bounds)
{
	// The size includes the headroom: 520 bytes less 8 in front leave 512 for data.
	struct msgb *msg = msgb_alloc_headroom(520, 8, "CTRL GET");
	ASSERT_NE(msg, nullptr);
	EXPECT_EQ(msgb_headroom(msg), 8);
	EXPECT_EQ(msgb_tailroom(msg), 512);
	EXPECT_EQ(msgb_data(msg), msg->head + 8);

	unsigned char *old_tail = msg->tail;
	// msgb_put returns the old tail, which is where the added bytes begin; the caller fills them
	// in afterwards.
	EXPECT_EQ(msgb_put(msg, 3), old_tail);
	memcpy(old_tail, "abc", 3);
	EXPECT_EQ(msgb_length(msg), 3);
	EXPECT_EQ(msgb_tailroom(msg), 509);

	// Pushing moves the data start back towards the head: headroom goes from 8 to 6 and the length
	// from 3 to 5, while the tail stays.
	unsigned char *front = msgb_push(msg, 2);
	EXPECT_EQ(front, msgb_data(msg));
	EXPECT_EQ(msgb_headroom(msg), 6);
	EXPECT_EQ(msgb_length(msg), 5);
	msgb_free(msg);
}

TEST_F(msgb_test, printf_appends_without_nul_and_refuses_what_does_not_fit)
{
	// Twelve bytes are chosen so that "GET 0 foo", 9 long, leaves exactly 3 for the two edge cases
	// below.
	struct msgb *msg = msgb_alloc(12, "printf");
	ASSERT_NE(msg, nullptr);

	EXPECT_EQ(msgb_printf(msg, "GET %u %s", 0u, "foo"), 9);
	EXPECT_EQ(std::string(msgb_data(msg), msgb_data(msg) + msgb_length(msg)), "GET 0 foo");

	/* 4 bytes do not fit the 3 left: nothing is appended, not even a part. */
	unsigned char *tail = msg->tail;
	EXPECT_LT(msgb_printf(msg, "%s", "1234"), 0);
	EXPECT_EQ(msgb_length(msg), 9);
	EXPECT_EQ(msg->tail, tail);

	/* Exactly the tailroom fits: the NUL is not part of the text. */
	EXPECT_EQ(msgb_printf(msg, "%d", 123), 3);
	EXPECT_EQ(std::string(msgb_data(msg), msgb_data(msg) + msgb_length(msg)), "GET 0 foo123");
	EXPECT_EQ(msgb_tailroom(msg), 0);
	// Empty text succeeds with 0 even in a full buffer, so callers must take only a negative
	// result as a refusal.
	EXPECT_EQ(msgb_printf(msg, "%s", ""), 0);
	msgb_free(msg);
}

TEST_F(msgb_test, hexdump_writes_each_data_byte_and_stays_bounded)
{
	struct msgb *msg = msgb_alloc_headroom(2100, 4, "dump");
	ASSERT_NE(msg, nullptr);
	EXPECT_STREQ(msgb_hexdump(msg), "");

	const unsigned char bytes[] = {0x00, 0x0a, 0xee, 0xff};
	memcpy(msgb_put(msg, sizeof(bytes)), bytes, sizeof(bytes));
	EXPECT_STREQ(msgb_hexdump(msg), "00 0a ee ff ");

	/* Long data is cut at a whole byte: 1365 bytes of three characters each. */
	memset(msgb_put(msg, 2000), 0xab, 2000);
	const std::string dump = msgb_hexdump(msg);
	// The 2004 data bytes would need 6012 characters; the dump stops at 4095, after the last
	// complete group of two digits and a space.
	EXPECT_EQ(dump.size(), 1365u * 3);
	EXPECT_EQ(dump.substr(0, 15), "00 0a ee ff ab ");
	EXPECT_EQ(dump.substr(dump.size() - 3), "ab ");
	msgb_free(msg);
}

using msgb_death_test = msgb_test;

TEST_F(msgb_death_test, alloc_headroom_above_size_fails_the_assertion)
{
	// The pattern allows no directory before the file name, and its end anchor requires the
	// message to be the last output.
	EXPECT_EXIT(msgb_alloc_headroom(4, 8, "x"), ::testing::KilledBySignal(SIGABRT),
	            "Assert failed size >= headroom msgb\\.cpp:[0-9]+\n$");
}

TEST_F(msgb_death_test, put_beyond_the_tailroom_panics_with_the_buffer_state)
{
	struct msgb *msg = msgb_alloc_headroom(16, 4, "x");
	ASSERT_NE(msg, nullptr);
	msgb_put(msg, 10);
	// The buffer has 16 - 4 - 10 = 2 bytes left, so asking for 3 must abort. The statement runs in
	// a child process, so the parent's buffer is untouched and still has to be freed.
	EXPECT_EXIT(
	    msgb_put(msg, 3), ::testing::KilledBySignal(SIGABRT),
	    "msgb\\(0x[0-9a-f]+\\): Not enough tailroom msgb_put \\(allocated 16, head at 4, "
	    "len 10, tailroom 2 < want tailroom 3\\)\n$");
	msgb_free(msg);
}

TEST_F(msgb_death_test, push_beyond_the_headroom_panics_with_the_buffer_state)
{
	struct msgb *msg = msgb_alloc_headroom(16, 2, "x");
	ASSERT_NE(msg, nullptr);
	msgb_put(msg, 5);
	// Only the 2 bytes in front count here; the 9 free bytes behind the data do not help a push.
	EXPECT_EXIT(
	    msgb_push(msg, 3), ::testing::KilledBySignal(SIGABRT),
	    "msgb\\(0x[0-9a-f]+\\): Not enough headroom msgb_push \\(allocated 16, head at 2, "
	    "len 5, headroom 2 < want headroom 3\\)\n$");
	msgb_free(msg);
}

TEST(panic_death_test, assert_names_condition_file_and_line)
{
	// The assertion must stay on the line right after this one, since the expected message
	// contains its number.
	const int line = __LINE__ + 1;
	EXPECT_EXIT({ VORN_ASSERT(sizeof(int) == 3); }, ::testing::KilledBySignal(SIGABRT),
	            "Assert failed sizeof\\(int\\) == 3 vorn_msgb_test\\.cpp:" +
	                std::to_string(line) + "\n$");
}

TEST(panic_death_test, panic_prints_the_formatted_text_and_aborts)
{
	EXPECT_EXIT(vorn_panic("broken %s %d\n", "state", 42), ::testing::KilledBySignal(SIGABRT),
	            "broken state 42\n$");
}

TEST_F(msgb_test, ipa_headers_frame_a_ctrl_text)
{
	struct msgb *msg = msgb_alloc_headroom(520, 8, "CTRL GET");
	ASSERT_NE(msg, nullptr);
	ASSERT_EQ(msgb_printf(msg, "GET %u %s", 0u, "foo"), 9);
	// The inner header goes first because each call puts its bytes in front of the data. The
	// extension byte and 9 text bytes give the length 0x000a, which leaves out the outer 3-byte
	// header. Of the 8 bytes of headroom, 1 + 3 are used and 4 remain.
	ipa_prepend_header_ext(msg, IPA_EXT_CTRL);
	ipa_prepend_header(msg, IPA_PROTO_EXT);
	const std::vector<unsigned char> wire = {0x00, 0x0a, 0xee, 0x00, 'G', 'E', 'T',
	                                         ' ',  '0',  ' ',  'f',  'o', 'o'};
	EXPECT_EQ(data_of(msg), wire);
	EXPECT_EQ(msgb_headroom(msg), 4);
	msgb_free(msg);
}

TEST_F(msgb_test, ipa_header_length_is_big_endian_16_bit)
{
	struct {
		uint16_t payload; /* data length before the header */
		unsigned char hi, lo;
		const char *why;
	} const cases[] = {
	    {0, 0x00, 0x00, "empty data: the header alone"},
	    {0x0100, 0x01, 0x00, "a reader of one byte would see 0"},
	    {0x1234, 0x12, 0x34, "the high byte goes first"},
	    {0xfff0, 0xff, 0xf0, "full 16 bits, no sign trouble"},
	};
	for (const auto &c : cases) {
		// The 3 bytes of headroom are exactly what the header takes, and the remaining 65529 bytes
		// hold the largest payload, 65520.
		struct msgb *msg = msgb_alloc_headroom(0xfffc, 3, "len");
		ASSERT_NE(msg, nullptr);
		msgb_put(msg, c.payload);
		ipa_prepend_header(msg, 0xfe);
		// The buffer grows by the 3 header bytes, but the length field below gives the payload
		// alone.
		EXPECT_EQ(msgb_length(msg), c.payload + 3) << c.why;
		EXPECT_EQ(msgb_data(msg)[0], c.hi) << c.why;
		EXPECT_EQ(msgb_data(msg)[1], c.lo) << c.why;
		EXPECT_EQ(msgb_data(msg)[2], 0xfe) << c.why;
		msgb_free(msg);
	}
}

// The links are embedded in the item, so the list allocates nothing and each item must outlive its
// membership.
struct item {
	struct llist_head list;
	int value;
};

// Follows the forward links only, which is why the tests check some prev pointers separately.
static std::vector<int> values_of(struct llist_head *head)
{
	std::vector<int> values;
	struct item *it;
	llist_for_each_entry(it, head, list)
		values.push_back(it->value);
	return values;
}

TEST(llist_test, add_tail_keeps_order_and_del_poisons_the_entry)
{
	struct llist_head head;
	INIT_LLIST_HEAD(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(head.next, &head);
	EXPECT_EQ(head.prev, &head);
	EXPECT_EQ(llist_count(&head), 0u);

	struct item a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
	llist_add_tail(&a.list, &head);
	llist_add_tail(&b.list, &head);
	llist_add_tail(&c.list, &head);
	EXPECT_FALSE(llist_empty(&head));
	EXPECT_EQ(llist_count(&head), 3u);
	EXPECT_EQ(values_of(&head), (std::vector<int>{1, 2, 3}));
	// The list is a ring through its head: the head's prev is the last entry, and that entry's
	// next is the head.
	EXPECT_EQ(head.prev, &c.list);
	EXPECT_EQ(c.list.next, &head);

	llist_del(&b.list);
	// An unlinked entry holds two fixed marker values instead of its neighbours, so its links must
	// not be followed any more. Its value and its memory are left to the owner.
	EXPECT_EQ(b.list.next, reinterpret_cast<struct llist_head *>(0x100100));
	EXPECT_EQ(b.list.prev, reinterpret_cast<struct llist_head *>(0x200200));
	EXPECT_EQ(a.list.next, &c.list);
	EXPECT_EQ(c.list.prev, &a.list);
	EXPECT_EQ(llist_count(&head), 2u);
	EXPECT_EQ(values_of(&head), (std::vector<int>{1, 3}));
}

TEST(llist_test, safe_walk_may_unlink_every_entry)
{
	struct llist_head head;
	INIT_LLIST_HEAD(&head);
	struct item items[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
	for (auto &it : items)
		llist_add_tail(&it.list, &head);

	struct item *pos, *next;
	std::vector<int> seen;
	// This form fetches the following entry before the body runs. A plain walk would step on
	// through pos after llist_del has overwritten its next pointer.
	llist_for_each_entry_safe(pos, next, &head, list) {
		seen.push_back(pos->value);
		llist_del(&pos->list);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(llist_empty(&head));
	// Checks the backward link as well: after the last removal the head must point to itself in
	// both directions, as after INIT_LLIST_HEAD.
	EXPECT_EQ(head.prev, &head);
}
