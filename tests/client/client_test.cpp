/* Unit tests of the host configuration record: ownership, lookup by the four modes, the
 * "host:port" text and the replacement of its texts. */
#include <gtest/gtest.h>
#include <talloc.h>

#include "client.h"
#include "talloc_test.h"

namespace
{

using host_cfg_test = talloc_context_test;

TEST_F(host_cfg_test, RecordOwnsCopiesOfItsTexts)
{
	// Writable arrays, so that the test can change the caller's texts after the record is made.
	char name[] = "gw1", host[] = "10.0.0.1";
	struct host_cfg *cfg = host_cfg_alloc(ctx, name, host, 4249);

	ASSERT_NE(cfg, nullptr);
	EXPECT_STREQ(talloc_get_name(cfg), "struct host_cfg");
	EXPECT_EQ(talloc_parent(cfg), ctx);
	EXPECT_EQ(talloc_parent(cfg->name), cfg);
	EXPECT_EQ(talloc_parent(cfg->remote_host), cfg);
	name[0] = host[0] = 'X';
	EXPECT_STREQ(cfg->name, "gw1");
	EXPECT_STREQ(cfg->remote_host, "10.0.0.1");
	EXPECT_EQ(cfg->remote_port, 4249);
	talloc_free(cfg);
}

TEST_F(host_cfg_test, NullTextsStayUnsetAndMatchNothing)
{
	struct host_cfg *cfg = host_cfg_alloc(ctx, nullptr, nullptr, 0);

	ASSERT_NE(cfg, nullptr);
	EXPECT_EQ(cfg->name, nullptr);
	EXPECT_EQ(cfg->remote_host, nullptr);
	EXPECT_EQ(make_authority(ctx, cfg), nullptr) << "an unset host gives null, not \"\"";
	// The key is the empty text on purpose: an unset name or host must not be taken for "". The
	// loop also tries 4, which MatchModes expects to match nothing.
	for (unsigned mode = 0; mode < 5; mode++)
		EXPECT_FALSE(match_config(cfg, "", (enum match_mode)mode)) << mode;
	talloc_free(cfg);
}

TEST_F(host_cfg_test, MatchModes)
{
	struct host_cfg *ab = host_cfg_alloc(ctx, "a", "b", 1);
	struct host_cfg *cc = host_cfg_alloc(ctx, "c", "c", 1);
	// Each row gives one key and the result expected in each mode. For the record a/b, key "a"
	// matches by name and by either, but not by host, nor by both, which needs the two texts to
	// equal the key.
	struct row {
		const struct host_cfg *cfg;
		const char *key;
		bool by_name, by_host, by_both, by_either;
		const char *why;
	} rows[] = {
	    {ab, "a", true, false, false, true, "key is the name only"},
	    {ab, "b", false, true, false, true, "key is the host only"},
	    {ab, "x", false, false, false, false, "key is neither"},
	    {ab, "A", false, false, false, false, "case differs"},
	    {ab, "a ", false, false, false, false, "trailing blank differs"},
	    {cc, "c", true, true, true, true, "name and host are both the key"},
	};

	for (const auto &r : rows) {
		EXPECT_EQ(match_config(r.cfg, r.key, MATCH_NAME), r.by_name) << r.why;
		EXPECT_EQ(match_config(r.cfg, r.key, MATCH_HOST), r.by_host) << r.why;
		EXPECT_EQ(match_config(r.cfg, r.key, MATCH_BOTH), r.by_both) << r.why;
		EXPECT_EQ(match_config(r.cfg, r.key, MATCH_EITHER), r.by_either) << r.why;
		// Values that are no mode must match nothing, even in the last row, where the key "c"
		// matches in all four modes.
		EXPECT_FALSE(match_config(r.cfg, r.key, (enum match_mode)4)) << r.why;
		EXPECT_FALSE(match_config(r.cfg, r.key, (enum match_mode) ~0u)) << r.why;
	}
	talloc_free(ab);
	talloc_free(cc);
}

TEST_F(host_cfg_test, AuthorityIsHostColonPort)
{
	// The ends of the 16-bit range are covered: port 0 is written out as ":0", not left off, and
	// 65535 does not turn negative.
	const struct {
		uint16_t port;
		const char *text;
	} rows[] = {{80, "10.0.0.1:80"}, {0, "10.0.0.1:0"}, {65535, "10.0.0.1:65535"}};

	for (const auto &r : rows) {
		struct host_cfg *cfg = host_cfg_alloc(ctx, "n", "10.0.0.1", r.port);
		char *text = make_authority(ctx, cfg);
		EXPECT_STREQ(text, r.text);
		EXPECT_EQ(talloc_parent(text), ctx) << "the caller's context owns the text";
		talloc_free(text);
		talloc_free(cfg);
	}
}

TEST_F(host_cfg_test, UpdatesReplaceOneTextEach)
{
	struct host_cfg *cfg = host_cfg_alloc(ctx, "gw", "10.0.0.1", 80);
	// Counts the record and everything allocated below it, so an old text that an update failed to
	// free would show as an extra block.
	const size_t blocks = talloc_total_blocks(cfg);

	update_host(cfg, "192.168.1.1");
	EXPECT_STREQ(cfg->remote_host, "192.168.1.1");
	EXPECT_STREQ(cfg->name, "gw");
	EXPECT_EQ(cfg->remote_port, 80);
	// The new copy must hang under the record again, or freeing the record would leave it behind.
	EXPECT_EQ(talloc_parent(cfg->remote_host), cfg);

	update_name(cfg, "CONNECTED");
	EXPECT_STREQ(cfg->name, "CONNECTED");
	EXPECT_STREQ(cfg->remote_host, "192.168.1.1");
	EXPECT_EQ(talloc_total_blocks(cfg), blocks) << "the old texts are freed";

	// Null removes the name instead of replacing it: the old text is freed and no copy takes its
	// place, hence one block fewer.
	update_name(cfg, nullptr);
	EXPECT_EQ(cfg->name, nullptr);
	EXPECT_EQ(talloc_total_blocks(cfg), blocks - 1);
	talloc_free(cfg);
}

// The number is read as a whole and then cut to 16 bits: 70000 - 65536 = 4464, and -1 has all low
// 16 bits set, which is 65535. Text without a leading number is not an error but port 0.
TEST(port_of_text, ReadsLikeAtoiAndKeepsTheLow16Bits)
{
	const struct {
		const char *text;
		uint16_t port;
		const char *why;
	} rows[] = {
	    {"4249", 4249, "a plain port"},
	    {"65535", 65535, "the highest port"},
	    {"65536", 0, "one past it wraps to 0"},
	    {"70000", 4464, "the low 16 bits of 70000"},
	    {"-1", 65535, "a sign is read, then cut"},
	    {" 80", 80, "leading blanks are skipped"},
	    {"80x", 80, "reading stops at the first non-digit"},
	    {"x80", 0, "no number is 0"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(port_of_text(r.text), r.port) << r.why;
}

} // namespace
