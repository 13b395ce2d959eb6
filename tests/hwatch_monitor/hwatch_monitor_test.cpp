/* Unit tests of the monitor's probe table: every probe configured through its commands, then the
 * resets of the table, which must leave what a fresh state holds; and the metrics settings that
 * the configuration writer writes back. */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "fake_oping.h"
#include "hostwatch.h"
#include "hwatch_settings.h"
#include "hwatch_rtnl.h"
#include "hwatch_shellcmd.h"
#include "probe_test.h"
#include "process.h"
#include "value_node.h"

namespace
{

/* The monitor's own start, once per process: every probe's commands, the ping probe's on the
 * fake liboping. */
class probe_table : public probe_state_test
{
      protected:
	void SetUp() override
	{
		// A function-local static is initialised once per process, so later tests reuse the first
		// result. The comma operator fixes the order: the fake liboping is installed first, and
		// the start then runs on it. Its return value is what the static keeps.
		static const int started = (fake_oping_install(), hwatch_monitor_start(nullptr));

		// A fatal failure in SetUp returns from here, and the test body is not run. As the value
		// is static, a failed start fails every test of this fixture instead of only the first.
		ASSERT_EQ(started, 0);
		probe_state_test::SetUp();
	}
};

/* Lines that take each probe away from a fresh state: records, settings, and the connections its
 * commands start. */
const struct {
	// Used only in the failure message, to tell which group of lines was refused.
	const char *probe;
	std::vector<std::string> lines;
} configurations[] = {
    {"sysinfo", {"no sysinfo"}},
    {"shellcmd", {"shellcmd-timeout 3", "shellcmd a echo a"}},
    {"ctrl", {"ctrl-client c 127.0.0.1 1", "get-variable v"}},
    {"openvpn", {"openvpn 127.0.0.1 1"}},
    {"rtnl", {"netdev lo"}},
    {"ping", {"ping 127.0.0.1"}},
    {"file", {"file f /nonexistent"}},
    {"cycle", {"interval 7"}},
    {"metrics settings", {"no metrics-text-values", "metrics-label instance a"}},
};

TEST_F(probe_table, ResetsLeaveWhatAFreshStateHolds)
{
	// Both baselines are taken before the first command runs; everything after the reset is
	// measured against them.
	const std::string fresh_config = written_config();
	const unsigned fresh_fds = open_descriptors();
	shell_terminal terminal;

	for (const auto &c : configurations) {
		for (const std::string &line : c.lines)
			ASSERT_EQ(terminal.run(line), CMD_STATUS_OK) << c.probe << ": " << line;
	}
	/* The poll opens the netlink client, which the reset must close. */
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	EXPECT_EQ(hwatch_rtnl_poll(root), 0);
	value_node_del(root);
	// These three assertions make sure that the lines really changed the state. Without them the
	// comparisons after the reset would also hold if the commands had done nothing.
	ASSERT_NE(g_oss->rtnl, nullptr);
	ASSERT_NE(written_config(), fresh_config);
	// Exactly two more descriptors also means that none of the other configured probes holds one
	// open at this point.
	ASSERT_EQ(open_descriptors(), fresh_fds + 2) << "the OpenVPN and the netlink socket";

	hwatch_probes_reset(g_oss);
	EXPECT_EQ(written_config(), fresh_config);
	EXPECT_EQ(talloc_total_blocks(g_oss), state_blocks_) << "a record is left";
	EXPECT_TRUE(g_oss->sysinfo_enabled);
	EXPECT_EQ(g_oss->shellcmd_timeout_s, HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S);
	EXPECT_TRUE(g_oss->metrics_text_values);
	EXPECT_EQ(g_oss->rtnl, nullptr);
	EXPECT_EQ(open_descriptors(), fresh_fds) << "every socket is closed";
	// The reset has to empty the list of pinged hosts but keep the pinger object itself, so the
	// next line checks that it is still the fake one.
	EXPECT_EQ(iterator_count(g_oss->pings->pinger), 0);
	EXPECT_EQ(g_oss->pings->pinger, fake_pinger()) << "the ping probe keeps working";
}

const struct {
	// The rows form one sequence, not separate cases: each starts from the settings the row before
	// it left. After "interval 3600", the refused "interval 3601" must still give "interval 3600".
	// Moving or inserting a row changes what the later rows should expect.
	const char *why;
	const char *line;
	const char *written;
} number_settings[] = {
    {"the default interval is not written", "interval 1", ""},
    {"a longer one is", "interval 60", "interval 60\n"},
    {"the highest interval", "interval 3600", "interval 3600\n"},
    {"a bad interval keeps the one set", "interval 3601", "interval 3600\n"},
    {"back to the default interval", "interval 1", ""},
    {"the default time-out is not written", "shellcmd-timeout 10", ""},
    {"the lowest time-out", "shellcmd-timeout 1", "shellcmd-timeout 1\n"},
    {"the time-out before the interval", "interval 5", "shellcmd-timeout 1\ninterval 5\n"},
    {"the highest time-out", "shellcmd-timeout 3600", "shellcmd-timeout 3600\ninterval 5\n"},
    {"a bad time-out keeps the one set", "shellcmd-timeout 3601",
     "shellcmd-timeout 3600\ninterval 5\n"},
    {"both back to their defaults", "shellcmd-timeout 10", "interval 5\n"},
    {"and the interval", "interval 1", ""},
};

TEST_F(probe_table, NumberSettingsAreWrittenBackWhenNotTheirDefaults)
{
	shell_terminal terminal;

	EXPECT_EQ(written_config(), "");
	for (const auto &c : number_settings) {
		SCOPED_TRACE(c.why);
		// The command's status is not checked here because some rows are refused on purpose; the
		// written configuration shows whether the value was taken.
		terminal.run(c.line);
		EXPECT_EQ(written_config(), c.written);
	}
}

struct metrics_settings_case {
	const char *why;
	std::vector<std::string> lines;
	// Serves twice: as the text expected from the writer, and as the input of the second pass.
	const char *written;
	bool text_values;
};

// In the last case the C++ escapes stand for the characters b\"c, a backslash before the quote.
// The writer must give the same escaped form back, or the second pass would not read the same
// label.
const metrics_settings_case metrics_settings_cases[] = {
    {"the default is not written", {"metrics-text-values"}, "", true},
    {"text values off", {"no metrics-text-values"}, "no metrics-text-values\n", false},
    {"the last line wins", {"no metrics-text-values", "metrics-text-values"}, "", true},
    {"constant labels in their order",
     {"metrics-label instance a", "metrics-label site b\\\"c"},
     "metrics-label instance a\nmetrics-label site b\\\"c\n",
     true},
};

/* Each configuration, written back and read again into a fresh state, gives the same settings and
 * the same renderer options. */
TEST_F(probe_table, MetricsSettingsRoundTripThroughTheConfigurationWriter)
{
	for (const auto &c : metrics_settings_cases) {
		SCOPED_TRACE(c.why);
		std::vector<std::string> lines = c.lines;

		// Pass 0 runs the lines of the case, pass 1 the lines of the expected text. For "the last
		// line wins" that is two lines and then none, so an empty configuration has to give the
		// same result.
		for (int pass = 0; pass < 2; pass++) {
			shell_terminal terminal;

			// Each pass needs an empty table: a label left by the pass before would make the same
			// metrics-label line fail as given already.
			hwatch_probes_reset(g_oss);
			for (const std::string &line : lines)
				ASSERT_EQ(terminal.run(line), CMD_STATUS_OK) << line;
			EXPECT_EQ(written_config(), c.written) << "pass " << pass;
			EXPECT_EQ(hwatch_settings_metrics_options(g_oss).text_values, c.text_values)
			    << "pass " << pass;
			std::istringstream written(c.written);
			lines.clear();
			// getline strips the newline, so each entry is a bare command as the terminal takes
			// it. An empty text gives no entry at all.
			for (std::string line; std::getline(written, line);)
				lines.push_back(line);
		}
	}
}

/* A constant label that the metrics could not carry, each refused with its reason. */
TEST_F(probe_table, MetricsLabelsThatCannotBeAreRefused)
{
	const struct {
		const char *line;
		const char *warning;
	} refusals[] = {
	    {"metrics-label 1x v", "Cannot add the metrics label 1x: a label name begins with a "
	                           "letter or '_'\n"},
	    {"metrics-label a-b v", "Cannot add the metrics label a-b: a label name holds only "
	                            "letters, digits and '_'\n"},
	    {"metrics-label __x v", "Cannot add the metrics label __x: names beginning with \"__\" "
	                            "are reserved\n"},
	    {"metrics-label device v", "Cannot add the metrics label device: the metrics have a "
	                               "label of that name\n"},
	    {"metrics-label le v", "Cannot add the metrics label le: the metrics have a label of "
	                           "that name\n"},
	    {"metrics-label site b", "Cannot add the metrics label site: it is given already\n"},
	};
	shell_terminal terminal;

	// The last refusal depends on this label: "site" is a valid name and is refused only because
	// it is taken. The value differs there (b, not a), so it is the name alone that has to be
	// unique.
	ASSERT_EQ(terminal.run("metrics-label site a"), CMD_STATUS_OK);
	for (const auto &r : refusals) {
		SCOPED_TRACE(r.line);
		EXPECT_EQ(terminal.run(r.line), CMD_STATUS_FAILED);
		// The whole output is compared, so a refused line must print its one reason and nothing
		// more.
		EXPECT_EQ(terminal.printed(), r.warning);
	}
	EXPECT_EQ(written_config(), "metrics-label site a\n") << "the refused lines add nothing";
}

} // namespace
