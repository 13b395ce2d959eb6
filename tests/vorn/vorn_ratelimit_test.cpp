/* Tests of the error-line rate limit on a clock the test sets: bursts, floods, kinds, summaries
 * and the end of a flood. */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <talloc.h>

#include "vorn/ratelimit.h"

namespace
{

const char kind_a[] = "a";
const char kind_b[] = "b";

/* One limit whose summary lines are collected. */
class ratelimit_test : public testing::Test
{
      protected:
	void SetUp() override
	{
		out = open_memstream(&buf, &len);
		rl = vorn_ratelimit_alloc(nullptr, "127.0.0.1:4000", out);
		ASSERT_NE(rl, nullptr);
	}
	void TearDown() override
	{
		talloc_free(rl);
		EXPECT_EQ(vorn_timers_next_ms(), -1) << "freeing the limit stops its timer";
		fclose(out);
		free(buf);
	}
	/* Lines of `kind` at `start`, `start` + `step`, ...; how many may be written. */
	unsigned admit(unsigned n, long long start, long long step, const char *kind = kind_a)
	{
		unsigned written = 0;
		for (unsigned i = 0; i < n; i++)
			written += vorn_ratelimit_admit_at(rl, kind, start + i * step);
		return written;
	}
	std::string summaries()
	{
		fflush(out);
		return std::string(buf, len);
	}

	struct vorn_ratelimit *rl = nullptr;
	FILE *out = nullptr;
	char *buf = nullptr;
	size_t len = 0;
};

TEST_F(ratelimit_test, OneLineASecondIsNeverLimited)
{
	EXPECT_EQ(admit(600, 0, 1000), 600u);
	/* Ten in a second is still the burst. */
	EXPECT_EQ(admit(10, 700000, 90), 10u);
	EXPECT_FALSE(vorn_timer_pending(&rl->summary_timer));
	EXPECT_EQ(summaries(), "");
}

/* The first line, nine more, and the 11th line, at the times given in ms: the window of the
 * burst begins with its first line. */
struct window_case {
	const char *why;
	long long first, nine_more, eleventh;
	unsigned written;
};

const window_case window_cases[] = {
    {"ten lines at 0 ms and the 11th at 999 ms: the 11th is counted", 0, 0, 999, 10},
    {"ten lines at 0 ms and the 11th at 1000 ms: a new window, written", 0, 0, 1000, 11},
    {"a window from 500 ms: the 11th at 1499 ms is counted", 500, 1000, 1499, 10},
    {"a window from 500 ms: the 11th at 1500 ms is written", 500, 1000, 1500, 11},
};

TEST_F(ratelimit_test, BurstWindowEndsOneSecondAfterItsFirstLine)
{
	for (const window_case &c : window_cases) {
		SCOPED_TRACE(c.why);
		/* A fresh limit for each case. */
		talloc_free(rl);
		rl = vorn_ratelimit_alloc(nullptr, "127.0.0.1:4000", out);
		ASSERT_NE(rl, nullptr);

		EXPECT_EQ(admit(1, c.first, 0) + admit(9, c.nine_more, 0) + admit(1, c.eleventh, 0),
		          c.written);
	}
}

TEST_F(ratelimit_test, FloodIsCountedSummedUpAndEndsAfterTheCalm)
{
	EXPECT_EQ(admit(1000, 0, 1), 10u);
	EXPECT_TRUE(vorn_timer_pending(&rl->summary_timer));
	/* The last line over the burst came at 999 ms: the flood lasts until 10999 ms. */
	vorn_ratelimit_summary_at(rl, 10998);
	EXPECT_EQ(summaries(), "990 messages from 127.0.0.1:4000 suppressed\n");
	EXPECT_TRUE(vorn_timer_pending(&rl->summary_timer));
	EXPECT_EQ(admit(1, 10998, 1), 0u);
	vorn_ratelimit_summary_at(rl, 10999 + VORN_RATELIMIT_CALM_MS);
	EXPECT_EQ(summaries(), "990 messages from 127.0.0.1:4000 suppressed\n"
	                       "1 messages from 127.0.0.1:4000 suppressed\n");
	/* The flood is over: lines are written again. */
	EXPECT_FALSE(vorn_timer_pending(&rl->summary_timer));
	EXPECT_EQ(admit(3, 30000, 1), 3u);
	EXPECT_EQ(rl->lines, 1004u) << "every line counts, written or not, and no summary does";
}

TEST_F(ratelimit_test, FloodThatPausesShorterThanTheCalmGoesOn)
{
	/* 1000 lines in the first second of every two, as a peer that floods each connection. */
	unsigned written = 0;
	for (long long t = 0; t < 30000; t += 2000)
		written += admit(1000, t, 1);
	EXPECT_EQ(written, 10u);
	vorn_ratelimit_summary_at(rl, 30000);
	EXPECT_EQ(summaries(), "14990 messages from 127.0.0.1:4000 suppressed\n");
	EXPECT_TRUE(vorn_timer_pending(&rl->summary_timer))
	    << "the flood was over the burst at 28 s";
	vorn_ratelimit_summary_at(rl, 40000);
	EXPECT_EQ(summaries(), "14990 messages from 127.0.0.1:4000 suppressed\n");
	EXPECT_FALSE(vorn_timer_pending(&rl->summary_timer));
}

TEST_F(ratelimit_test, FirstLineOfANewKindIsWrittenDuringAFlood)
{
	EXPECT_EQ(admit(100, 0, 1, kind_a), 10u);
	EXPECT_EQ(admit(5, 200, 1, kind_b), 1u);
	EXPECT_EQ(admit(5, 300, 1, kind_a), 0u);
	vorn_ratelimit_summary_at(rl, 20000);
	EXPECT_EQ(summaries(), "99 messages from 127.0.0.1:4000 suppressed\n");
	/* A new flood remembers its kinds afresh. */
	EXPECT_EQ(admit(20, 30000, 1, kind_a), 10u);
	EXPECT_EQ(admit(2, 30100, 1, kind_b), 1u);
}

TEST_F(ratelimit_test, KindThatStartsTheFloodIsWrittenWhenTheBurstHadNone)
{
	EXPECT_EQ(admit(10, 0, 1, kind_a), 10u);
	/* The eleventh line starts the flood; its kind was not among the burst's. */
	EXPECT_EQ(admit(5, 10, 1, kind_b), 1u);
	EXPECT_EQ(admit(5, 20, 1, kind_a), 0u);
	vorn_ratelimit_summary_at(rl, 20000);
	EXPECT_EQ(summaries(), "9 messages from 127.0.0.1:4000 suppressed\n");
}

} // namespace
