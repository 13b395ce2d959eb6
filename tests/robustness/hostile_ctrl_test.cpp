/* End-to-end tests of the monitor against hostile CTRL peers: whatever a peer does, a report
 * comes every one to two seconds, the failure is named on stderr, and the variable comes back
 * once the peer behaves. */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "process.h"
#include "report_rhythm.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace
{

/* Connections that get the hostile plan before the peer behaves. */
constexpr unsigned hostile_connections = 2;

struct hostile_ctrl_case {
	const char *name;
	std::vector<ctrl_step> plan; /* what the peer does on each hostile connection */
	const char *error;           /* the error line after "CTRL 127.0.0.1:PORT error: " */
};

/* Non-CTRL messages, one every 200 ms for three seconds: each alone comes within the time-out. */
std::vector<ctrl_step> dripping_foreign_messages()
{
	std::vector<ctrl_step> plan = {ctrl_read()};

	for (int i = 0; i < 15; i++) {
		plan.push_back(ctrl_send(ipa_frame(0x12, "noise")));
		plan.push_back(ctrl_sleep(200ms));
	}
	plan.push_back(ctrl_close());
	return plan;
}

const std::string reply = ctrl_frame("GET_REPLY 0 x 1");

const hostile_ctrl_case cases[] = {
    /* The length no receive buffer holds, then nothing: refused at once. */
    {"Announces65535AndStalls",
     {ctrl_read(), ctrl_send("\xff\xff\xee" + reply.substr(3, 6)), ctrl_stall()},
     "message too long (65535 bytes)\n"},
    /* A length that fits, then nothing: the payload wait ends with the time-out. */
    {"Announces65000AndStalls",
     {ctrl_read(), ctrl_send("\xfd\xe8\xee" + reply.substr(3, 6)), ctrl_stall()},
     "short read (payload)\n"},
    /* Text that is no IPA framing: its first bytes are read as a length of 26725. */
    {"SendsGarbage",
     {ctrl_read(), ctrl_send("hello, this is no IPA\r\n\x01\x02\xff"), ctrl_stall()},
     "short read (payload)\n"},
    /* Skipping foreign messages must not stretch the wait for the reply without end. */
    {"DripsForeignMessages", dripping_foreign_messages(), "read(): -110\n"},
    {"ClosesMidPayload",
     {ctrl_read(), ctrl_send(reply.substr(0, reply.size() - 3)), ctrl_close()},
     "short read (payload)\n"},
    {"AnswersAfterTheTimeout", {ctrl_answer(1500ms)}, "read(): -110\n"},
    {"AcceptsAndNeverReads", {ctrl_stall()}, "read(): -110\n"},
};

/* Test names and failure messages show the row's name, not its bytes. */
void PrintTo(const hostile_ctrl_case &c, std::ostream *os)
{
	*os << c.name;
}

class hostile_ctrl : public testing::TestWithParam<hostile_ctrl_case>
{
};

TEST_P(hostile_ctrl, ReportsKeepComingAndTheVariableComesBack)
{
	const hostile_ctrl_case &c = GetParam();
	ctrl_peer peer;
	peer.set("x", "1");
	for (unsigned i = 0; i < hostile_connections; i++)
		peer.push_plan(c.plan);
	temp_dir dir;
	const std::string cfg = "no sysinfo\nctrl-client gw 127.0.0.1 " +
	                        std::to_string(peer.port()) + "\n get-variable x\nfile f " +
	                        dir.write("f", "ok\n") + "\n";
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});
	const std::string without_x = "root\n  gw\n  file\n    f: ok\n";
	const std::string with_x = "root\n  gw\n    x: 1\n  file\n    f: ok\n";

	/* Two reports with the variable back show that it stays back. */
	follow_reports(hw, hostile_connections + 5,
	               [&](const std::string &out) { return count_of(out, with_x) >= 2; });
	hw.wait_stdout("root\n", count_of(hw.out(), "root\n") + 1, 2 * report_period_bound);

	const std::vector<std::string> reports = complete_reports(hw.out());
	ASSERT_GE(reports.size(), hostile_connections + 2) << hw.out() << hw.err();
	for (unsigned i = 0; i < reports.size(); i++)
		EXPECT_EQ(reports[i], i < hostile_connections ? without_x : with_x) << i;
	const std::string prefix = "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: ";
	EXPECT_EQ(count_of(hw.err(), prefix + c.error), hostile_connections) << hw.err();
	/* Nothing but this client's error lines. */
	EXPECT_EQ(count_of(hw.err(), "\n"), count_of(hw.err(), "\n" + prefix) + 1) << hw.err();
	EXPECT_EQ(hw.err().rfind(prefix, 0), 0u) << hw.err();
	EXPECT_EQ(peer.connections(), hostile_connections + 1);
}

INSTANTIATE_TEST_SUITE_P(peers, hostile_ctrl, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<hostile_ctrl_case> &info) {
	                         return std::string(info.param.name);
                         });

} // namespace
