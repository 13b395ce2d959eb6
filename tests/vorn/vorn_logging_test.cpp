/* Tests of the logging set-up: category masks, levels, and what reaches standard error. */
#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn/logging.h"

// Checks which messages pass the logging set-up, first by asking log_check_level and then by
// reading what LOGP really writes. Two categories start on and two off, so that a mask can be seen
// to switch in both directions. The tests share the global vorn_stderr_target, and the fixture
// runs vorn_init_logging2 before each one, so settings made by one test do not carry over. For the
// output tests, stderr_capture points descriptor 2 at a temporary file until its text is fetched.
enum { DRLL, DCC, DMM, DRR };

// The entries must stand in the order of the enum, whose values serve both as category numbers and
// as indexes into this table.
static const struct log_info_cat test_cats[] = {
    {"DRLL", "radio link", LOGL_NOTICE, true},
    {"DCC", "call control", LOGL_NOTICE, true},
    {"DMM", "mobility", LOGL_INFO, false},
    {"DRR", "radio resources", LOGL_DEBUG, false},
};
static const struct log_info test_info = {test_cats, 4};

/* Collects what is written to standard error while it lives. */
class stderr_capture
{
      public:
	stderr_capture() : file_(tmpfile()), saved_(dup(STDERR_FILENO))
	{
		// Text buffered earlier is flushed to the old destination before the switch, so it cannot
		// turn up in the capture.
		fflush(stderr);
		dup2(fileno(file_), STDERR_FILENO);
	}
	~stderr_capture()
	{
		restore();
		fclose(file_);
	}
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;

	// Ends the capture: standard error is restored first, which also flushes the last text into
	// the file. The rewind is needed because writing left the shared file offset at the end.
	std::string text()
	{
		restore();
		std::string out;
		rewind(file_);
		for (int c; (c = fgetc(file_)) != EOF;)
			out.push_back(static_cast<char>(c));
		return out;
	}

      private:
	void restore()
	{
		// A negative saved_ means the descriptor is already back, so the destructor does nothing
		// more here after text() has run.
		if (saved_ < 0)
			return;
		fflush(stderr);
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		saved_ = -1;
	}
	FILE *file_;
	int saved_;
};

class logging_test : public ::testing::Test
{
      protected:
	/* Each test starts from a fresh target; the previous one is freed by the set-up. */
	void SetUp() override { ASSERT_EQ(vorn_init_logging2(nullptr, &test_info), 0); }
};

TEST_F(logging_test, categories_start_as_the_application_declares)
{
	EXPECT_TRUE(log_check_level(DRLL, LOGL_NOTICE));
	EXPECT_FALSE(log_check_level(DRLL, LOGL_INFO)) << "below the category's level";
	EXPECT_FALSE(log_check_level(DMM, LOGL_ERROR)) << "category off";
	EXPECT_TRUE(log_check_level(17, LOGL_DEBUG)) << "not a category: global level only";
}

TEST_F(logging_test, category_mask_enables_the_named_and_disables_the_rest)
{
	struct {
		const char *mask;
		bool on[4];      /* DRLL, DCC, DMM, DRR enabled afterwards */
		uint8_t dcc_min; /* lowest level DCC then lets through */
		const char *why;
	} const cases[] = {
	    {"DRLL:DCC,5:DMM", {true, true, true, false}, LOGL_NOTICE, "the usage text's form"},
	    {"DMM", {false, false, true, false}, 0, "unnamed categories are switched off"},
	    {"DCC,1", {false, true, false, false}, LOGL_DEBUG, "level given with the name"},
	    {"DCC,7:DRR", {false, true, false, true}, LOGL_ERROR, "level before a further name"},
	    {"DXYZ:DRR,3", {false, false, false, true}, 0, "unknown names are ignored"},
	    {"drll", {false, false, false, false}, 0, "names are matched exactly"},
	    {"", {false, false, false, false}, 0, "empty mask: everything off"},
	    {"DRR::DMM", {false, false, true, true}, 0, "empty item between colons"},
	};
	for (const auto &c : cases) {
		// Each mask is applied to the declared levels and not to what the case before left behind.
		// This is why "DCC,5:DMM" and "DCC,7:DRR" cannot affect each other.
		ASSERT_EQ(vorn_init_logging2(nullptr, &test_info), 0);
		log_parse_category_mask(vorn_stderr_target, c.mask);
		// The check uses LOGL_FATAL, which passes the levels set in these cases, so the answer
		// depends only on whether the category is on.
		for (int cat = DRLL; cat <= DRR; cat++)
			EXPECT_EQ(log_check_level(cat, LOGL_FATAL), c.on[cat])
			    << c.why << ": " << test_cats[cat].name;
		// Zero skips the level check, for cases that leave DCC off. Otherwise two checks pin the
		// exact threshold: with "DCC,7:DRR", LOGL_ERROR must pass and the number just below it
		// must not.
		if (c.dcc_min) {
			EXPECT_TRUE(log_check_level(DCC, c.dcc_min)) << c.why;
			EXPECT_FALSE(log_check_level(DCC, c.dcc_min - 1)) << c.why;
		}
	}
}

TEST_F(logging_test, global_level_drops_lower_messages_of_every_category)
{
	log_set_log_level(vorn_stderr_target, LOGL_ERROR);
	EXPECT_FALSE(log_check_level(DRLL, LOGL_NOTICE));
	EXPECT_TRUE(log_check_level(DRLL, LOGL_ERROR));
	EXPECT_FALSE(log_check_level(17, LOGL_NOTICE));
}

TEST_F(logging_test, messages_go_to_stderr_with_optional_timestamp_and_colour)
{
	log_set_use_color(vorn_stderr_target, 0);
	{
		stderr_capture cap;
		LOGP(DRLL, LOGL_NOTICE, "link %d up\n", 3);
		LOGP(DRLL, LOGL_DEBUG, "dropped\n");
		LOGP(DMM, LOGL_FATAL, "dropped: category off\n");
		// The expected line number is counted back from this statement to the first LOGP, so
		// adding or removing a line between them breaks the comparison.
		EXPECT_EQ(cap.text(), "DRLL vorn_logging_test.cpp:" + std::to_string(__LINE__ - 3) +
		                          " link 3 up\n");
	}
	log_set_print_timestamp(vorn_stderr_target, 1);
	{
		stderr_capture cap;
		LOGP(DCC, LOGL_ERROR, "call lost\n");
		const int line = __LINE__ - 1;
		const std::string text = cap.text();
		/* "YYYY-MM-DD hh:mm:ss.mmm ", digits where the pattern has 0. */
		const std::string stamp = "0000-00-00 00:00:00.000 ";
		// Stops the test if the text is too short, since the loop below indexes it up to the
		// length of the stamp.
		ASSERT_GT(text.size(), stamp.size());
		for (size_t i = 0; i < stamp.size(); i++)
			EXPECT_TRUE(stamp[i] == '0' ? isdigit(text[i]) : text[i] == stamp[i])
			    << "at " << i << ": " << text;
		EXPECT_EQ(text.substr(stamp.size()),
		          "DCC vorn_logging_test.cpp:" + std::to_string(line) + " call lost\n");
	}
	log_set_print_timestamp(vorn_stderr_target, 0);
	log_set_use_color(vorn_stderr_target, 1);
	{
		stderr_capture cap;
		LOGP(DCC, LOGL_ERROR, "call lost\n");
		const std::string text = cap.text();
		EXPECT_EQ(text.substr(0, 2), "\033[");
		// The colour must be reset before the line feed, not after it. The check above accepts
		// whichever colour starts the line.
		EXPECT_NE(text.find("call lost\033[0m\n"), std::string::npos) << text;
	}
}
