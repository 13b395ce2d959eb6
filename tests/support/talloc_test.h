/* Test helper: fixtures that check a test leaves no talloc blocks behind, under its own context
 * or at the top level. */
#pragma once

#include <gtest/gtest.h>
#include <talloc.h>

/* A talloc context that must be empty again when the test ends. */
class talloc_context_test : public testing::Test
{
      protected:
	void SetUp() override { ctx = talloc_named_const(nullptr, 0, "test"); }
	void TearDown() override
	{
		EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "the test left blocks under its context";
		talloc_free(ctx);
	}

	void *ctx = nullptr;
};

/* With null tracking on, the count of top-level blocks must be back where it was when the test
 * ends (a derived TearDown frees what it made first). */
class top_level_blocks_test : public testing::Test
{
      protected:
	void SetUp() override
	{
		talloc_enable_null_tracking();
		top_level_blocks_ = talloc_total_blocks(nullptr);
	}
	void TearDown() override
	{
		EXPECT_EQ(talloc_total_blocks(nullptr), top_level_blocks_)
		    << "the test left top-level blocks";
		talloc_disable_null_tracking();
	}

      private:
	size_t top_level_blocks_ = 0;
};
