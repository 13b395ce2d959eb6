/* Test helper: a fixture with a talloc context that must be empty again when the test ends. */
#pragma once

#include <gtest/gtest.h>
#include <talloc.h>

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
