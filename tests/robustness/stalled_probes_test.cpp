/* End-to-end test of the monitor with every probe that waits stalled at once, for a minute: hung
 * shell commands, a CTRL peer that never answers and a host that never answers its echoes. Every
 * slot still has its report, written by its deadline, with a watchdog message after each, and at
 * the stop nothing the commands started is left. */
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "netns.h"
#include "notify_listener.h"
#include "process.h"
#include "report_slots.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace
{

constexpr unsigned HUNG_COMMANDS = 3;

/* The process groups of the monitor's running shell commands: each shell leads one of its own. */
std::set<std::string> command_groups(pid_t monitor)
{
	std::set<std::string> groups;

	for (const proc_stat &p : processes()) {
		if (p.parent == monitor && p.group == p.pid && p.state != 'Z')
			groups.insert(std::to_string(p.group));
	}
	return groups;
}

/* A dead network mount (three commands that never end, each cut off at the default time-out of
 * 10 s), a CTRL peer that accepts and never answers (each chain ends at its time-out of a
 * second) and total loss of the echoes (liboping waits for them up to the deadline), all at once:
 * each of them alone used to hold the cycle for its time-outs. Over a minute of one-second slots
 * every slot has its report, written between its start and its deadline, each echo of the slot
 * is sent, and WATCHDOG=1 comes with each report and only with it. */
TEST(stalled_probes, EveryProbeStalledAtOnceLeavesEverySlotItsReportForAMinute)
{
	REQUIRE_NETNS();
	/* The monitor and the peer share the test's namespace, whose kernel ignores echoes. */
	ASSERT_EQ(enter_private_netns(), "");
	ASSERT_TRUE(set_net_sysctl("ipv4/icmp_echo_ignore_all", "1"));
	ctrl_peer peer;
	peer.set_default_plan({ctrl_read(), ctrl_stall()});
	temp_dir dir;
	std::string cfg = "no sysinfo\ninterval 1\nping 127.0.0.1\nctrl-client gw 127.0.0.1 " +
	                  std::to_string(peer.port()) + "\n get-variable x\n";
	for (unsigned i = 0; i < HUNG_COMMANDS; i++)
		cfg += "shellcmd hung" + std::to_string(i) + " sleep 1000\n";
	notify_listener manager(dir.file("notify"));
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg), "-F", "json"},
	                 {.env = {manager.env()}});

	/* A minute of gaps. */
	constexpr unsigned followed = 61;
	std::vector<slot_report> reports;
	ASSERT_EQ(manager.next(), "READY=1");
	for (unsigned k = 1; k <= followed; k++) {
		follow_slots(hw, reports, k, 1s);
		ASSERT_EQ(reports.size(), k);
		ASSERT_EQ(manager.next(1s), "WATCHDOG=1") << "after report " << k - 1;
	}
	expect_report_every_slot(reports, 1s);
	for (size_t k = 0; k < reports.size(); k++) {
		const std::string &line = reports[k].line;
		SCOPED_TRACE(line);
		const std::string echoes = std::to_string(k) + "/" + std::to_string(k);
		EXPECT_NE(
		    line.find("\"127.0.0.1\":{\"IP\":\"127.0.0.1\",\"dropped\":\"" + echoes + "\""),
		    std::string::npos)
		    << "one echo sent in each slot, and none answered";
		EXPECT_TRUE(line.find("\"gw\":\"<PENDING>\"") != std::string::npos ||
		            line.find("\"gw\":{}") != std::string::npos);
		for (unsigned i = 0; i < HUNG_COMMANDS; i++) {
			const std::string leaf = "\"hung" + std::to_string(i) + "\":\"";
			EXPECT_TRUE(line.find(leaf + "<PENDING>\"") != std::string::npos ||
			            line.find(leaf + "<TIMEOUT>\"") != std::string::npos);
		}
	}
	EXPECT_GE(peer.connections(), 2u) << "a new connection after a time-out";

	/* The commands' runs in flight (the sixth, begun 55 s in) are killed with their groups at
	 * the stop. */
	const std::set<std::string> groups = command_groups(hw.pid());
	EXPECT_EQ(groups.size(), HUNG_COMMANDS);
	hw.signal(SIGTERM);
	const run_result r = hw.wait(5s);
	const auto stopped = std::chrono::steady_clock::now();
	EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
	for (const std::string &pgid : groups)
		EXPECT_EQ(group_left(pgid, stopped + 500ms, false), std::vector<std::string>{})
		    << pgid;
	/* A watchdog message for each report written after those followed, then the stop. */
	std::vector<std::string> told, want(count_of(r.out, "\n") - followed, "WATCHDOG=1");
	want.push_back("STOPPING=1");
	for (std::string message; (message = manager.next(200ms)) != "(none)";)
		told.push_back(message);
	EXPECT_EQ(told, want);
	EXPECT_EQ(count_of(r.err, "\n"),
	          count_of(r.err, "CTRL 127.0.0.1:" + std::to_string(peer.port()) +
	                              " error: read(): -110\n"))
	    << r.err;
}

} // namespace
