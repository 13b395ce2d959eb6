/* End-to-end tests of the control-interface probe: reports and metrics files of the built
 * monitor against test peers, a slow peer that never holds a report off its slot, and the
 * monitor's memory over many cycles against peers that fail in turn. */
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "monitor.h"
#include "process.h"
#include "report_slots.h"
#include "tempdir.h"

using namespace std::chrono_literals;

namespace
{

std::string client_lines(const std::string &name, uint16_t port,
                         const std::vector<std::string> &vars)
{
	std::string text = "ctrl-client " + name + " 127.0.0.1 " + std::to_string(port) + "\n";
	for (const auto &v : vars)
		text += " get-variable " + v + "\n";
	return text;
}

TEST(ctrl_probe_e2e, OneshotReportOfAnUpAndADownPeer)
{
	ctrl_peer peer;
	peer.set("x", "1");
	peer.set("y", "");
	const uint16_t down = ctrl_unused_port();
	temp_dir dir;
	const std::string cfg = "no sysinfo\n" + client_lines("gw1", peer.port(), {"x", "y"}) +
	                        client_lines("gw2", down, {"x"});

	const run_result r = run_oneshot_file(dir.write("h.cfg", cfg));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "root\n  gw1\n    x: 1\n    y: \n  gw2\n");
	EXPECT_EQ(r.err, "CTRL 127.0.0.1:" + std::to_string(down) +
	                     " error: error connecting socket: Connection refused\n");
	EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET 0 x", "GET 1 y"}));
}

TEST(ctrl_probe_e2e, ClientNamedSysinfoIsRefusedWhileSysinfoIsOn)
{
	ctrl_peer peer;
	peer.set("x", "from-peer");
	temp_dir dir;

	const run_result r =
	    run_oneshot_file(dir.write("h.cfg", client_lines("sysinfo", peer.port(), {"x"})));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(count_of(r.out, "  sysinfo\n"), 1u) << r.out;
	EXPECT_EQ(count_of(r.out, "from-peer"), 0u) << r.out;
	EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET 0 x"}) << "the GET still runs";
}

TEST(ctrl_probe_e2e, VariableNameWhoseRequestNeverFitsFailsTheStart)
{
	/* The request text has room for 512 bytes: "GET ", an id of up to ten digits, a blank and
	 * the name. */
	const size_t longest = 512 - std::string("GET 4294967295 ").size();
	ctrl_peer peer;
	const std::string fits(longest, 'v');
	peer.set(fits, "1");
	const struct {
		size_t length;
		const char *why;
	} refused[] = {
	    {longest + 1, "one byte too many"},
	    {600, "far too long"},
	};
	for (const auto &row : refused) {
		SCOPED_TRACE(row.why);
		temp_dir dir;
		const std::string line = " get-variable " + std::string(row.length, 'v');
		const std::string path =
		    dir.write("h.cfg", "no sysinfo\nctrl-client gw 127.0.0.1 " +
		                           std::to_string(peer.port()) + "\n" + line + "\n");
		const run_result r = run_oneshot_file(path);
		EXPECT_TRUE(r.exited && r.status == 2) << r.status;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "variable name too long (" + std::to_string(row.length) +
		                     " bytes, at most " + std::to_string(longest) + ")\n" + path +
		                     ":3: command failed: " + line +
		                     "\nFailed to parse the config file " + path + "\n");
	}

	temp_dir dir;
	const run_result r = run_program(
	    {HOSTWATCH_BIN, "-o", "-c",
	     dir.write("h.cfg", "no sysinfo\n" + client_lines("gw", peer.port(), {fits}))});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "root\n  gw\n    " + fits + ": 1\n");
	EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET 0 " + fits});
}

/* The sample lines of the CTRL families in a metrics file's text. */
std::string ctrl_samples(const std::string &metrics)
{
	std::istringstream in(metrics);
	std::string lines;

	for (std::string line; std::getline(in, line);) {
		if (line.rfind("hostwatch_ctrl_", 0) == 0)
			lines += line + "\n";
	}
	return lines;
}

TEST(ctrl_probe_e2e, VariableAnsweringErrorFailsAloneInReportsAndMetrics)
{
	ctrl_peer peer;
	peer.set("b", "1");
	peer.set("c", "two");
	peer.set("d", "3.5");
	peer.set("e", "4");
	temp_dir dir;
	const std::string prom = dir.file("hostwatch.prom");
	const std::string cfg =
	    "no sysinfo\n" + client_lines("gw1", peer.port(), {"a", "b", "c", "d", "e"});
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg), "-P", prom});
	const std::string leaves = "    b: 1\n    c: two\n    d: 3.5\n    e: 4\n";
	const std::string without_a = "root\n  gw1\n" + leaves;
	const std::string with_a = "root\n  gw1\n    a: 5\n" + leaves;
	/* The sample lines of gw1 with `a_ok` for a, and a's value line if it has one. */
	const auto gw1_lines = [](const char *a_ok, const std::string &a_value) {
		return std::string("hostwatch_ctrl_up{client=\"gw1\"} 1\n"
		                   "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"a\"} ") +
		       a_ok +
		       "\n"
		       "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"b\"} 1\n"
		       "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"c\"} 1\n"
		       "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"d\"} 1\n"
		       "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"e\"} 1\n" +
		       a_value +
		       "hostwatch_ctrl_value{client=\"gw1\",variable=\"b\"} 1\n"
		       "hostwatch_ctrl_value{client=\"gw1\",variable=\"d\"} 3.5\n"
		       "hostwatch_ctrl_value{client=\"gw1\",variable=\"e\"} 4\n"
		       "hostwatch_ctrl_info{client=\"gw1\",variable=\"c\",value=\"two\"} 1\n";
	};

	/* Three complete reports (the fourth has begun, so the third one's metrics are written):
	 * a is left out, the variables after it are there, every cycle on the one connection. */
	ASSERT_GE(count_of(hw.wait_stdout("root\n", 4, 15s), "root\n"), 4u) << hw.err();
	EXPECT_EQ(hw.out().substr(0, 3 * without_a.size()), without_a + without_a + without_a);
	const std::string refused =
	    "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: GET(a) results in 'ERROR ";
	const std::string three_lines = refused + "0 Command not found'\n" + refused +
	                                "5 Command not found'\n" + refused +
	                                "10 Command not found'\n";
	ASSERT_GE(count_of(hw.wait_stderr(refused, 3), refused), 3u);
	EXPECT_EQ(hw.err().substr(0, three_lines.size()), three_lines)
	    << "the ids go on: one connection";
	EXPECT_EQ(ctrl_samples(read_file(prom)), gw1_lines("0", ""));
	EXPECT_EQ(peer.connections(), 1u);

	/* Once the peer knows a, it is read as well, still on the same connection. */
	peer.set("a", "5");
	ASSERT_GE(count_of(hw.wait_stdout(with_a, 2, 15s), with_a), 2u) << hw.out();
	EXPECT_EQ(ctrl_samples(read_file(prom)),
	          gw1_lines("1", "hostwatch_ctrl_value{client=\"gw1\",variable=\"a\"} 5\n"));
	EXPECT_EQ(peer.connections(), 1u);
	hw.drain();
	EXPECT_EQ(count_of(hw.err(), "\n"), count_of(hw.err(), refused)) << hw.err();
}

/* A peer whose variables a to e are 1 to 5 and which answers each GET after `delay`, and a
 * monitor reading them as the client "gw" every `interval`, with JSON reports. */
struct slow_peer_monitor {
	slow_peer_monitor(std::chrono::milliseconds delay, size_t answers,
	                  std::chrono::seconds interval)
	    : interval(interval), hw({HOSTWATCH_BIN, "-c", configure(delay, answers), "-F", "json"})
	{
	}

	/* `total` reports, each in its slot, the value of a changed to "new" after the first
	 * `before` of them. */
	std::vector<slot_report> reports_with_a_change(unsigned before, unsigned total)
	{
		std::vector<slot_report> reports;

		follow_slots(hw, reports, before, interval);
		peer.set("a", "new");
		follow_slots(hw, reports, total, interval);
		EXPECT_EQ(reports.size(), total);
		expect_report_every_slot(reports, interval);
		return reports;
	}

	const std::vector<std::string> vars = {"a", "b", "c", "d", "e"};
	const std::chrono::seconds interval;
	ctrl_peer peer;
	temp_dir dir;
	child_process hw;

      private:
	std::string configure(std::chrono::milliseconds delay, size_t answers)
	{
		for (size_t i = 0; i < vars.size(); i++)
			peer.set(vars[i], std::to_string(i + 1));
		peer.push_plan(std::vector<ctrl_step>(answers, ctrl_answer(delay)));
		return dir.write("h.cfg", "no sysinfo\ninterval " +
		                              std::to_string(interval.count()) + "\n" +
		                              client_lines("gw", peer.port(), vars));
	}
};

/* The ends of report lines in which gw is late: pending, or with its values (a as given). */
const std::string late_gw = ",\"late\":[[\"gw\"]]}";
const std::string late_pending = "\"root\":{\"gw\":\"<PENDING>\"}" + late_gw;
std::string late_values(const std::string &a)
{
	return "\"root\":{\"gw\":{\"a\":\"" + a +
	       "\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\",\"e\":\"5\"}}" + late_gw;
}

TEST(ctrl_probe_e2e, SlowPeerGivesItsValuesCyclesLateAndEverySlotItsReport)
{
	/* Each answer comes after 0.9 s: a chain of five GETs takes about 4.5 s, within each
	 * step's time-out of a second. */
	slow_peer_monitor run(900ms, 40, 1s);

	const std::vector<slot_report> reports = run.reports_with_a_change(10, 22);
	/* Until the first chain has ended the client is pending; from then on each report shows
	 * the last chain's values while the next one runs: a chain begins at the first slot after
	 * the one before has ended, every five slots. */
	size_t k = 0;
	while (k < reports.size() && reports[k].line.ends_with(late_pending))
		k++;
	EXPECT_EQ(k, 5u) << "the first chain ends in the fifth slot";
	while (k < reports.size() && reports[k].line.ends_with(late_values("1")))
		k++;
	EXPECT_GE(k, 11u) << "the new value is read by a chain begun after the change";
	EXPECT_LE(k, 16u) << "within two chains";
	while (k < reports.size() && reports[k].line.ends_with(late_values("new")))
		k++;
	EXPECT_EQ(k, reports.size()) << reports[k].line;
	EXPECT_EQ(run.peer.connections(), 1u);
	run.hw.drain();
	EXPECT_EQ(run.hw.err(), "");
}

/* A chain that ends after its report's deadline but within its own slot: each report shows the
 * values of the chain of the slot before, marked late, and every slot begins a chain of its own.
 * Five GETs answered after 0.76 s each take 3.8 s of a four-second interval, whose deadline is
 * 3.6 s in: 0.2 s on either side. */
TEST(ctrl_probe_e2e, ChainEndingPastTheDeadlineGivesItsValuesOneCycleLate)
{
	slow_peer_monitor run(760ms, 60, 4s);

	/* Report 2 is written while the chain of its slot runs, which has read a already: the
	 * chain of slot 3 reads the new value, and report 4 shows it. */
	const std::vector<slot_report> reports = run.reports_with_a_change(3, 6);
	ASSERT_EQ(reports.size(), 6u);
	const std::string shown[] = {late_pending,     late_values("1"),   late_values("1"),
	                             late_values("1"), late_values("new"), late_values("new")};
	for (size_t k = 0; k < reports.size(); k++)
		EXPECT_TRUE(reports[k].line.ends_with(shown[k])) << k << ": " << reports[k].line;
	/* A chain in every slot so far, the seventh under way, on the one connection. */
	const size_t asked = run.peer.requests().size();
	EXPECT_GE(asked, 6 * run.vars.size()) << "a chain skipped a slot";
	EXPECT_LE(asked, 7 * run.vars.size());
	EXPECT_EQ(run.peer.connections(), 1u);
	run.hw.drain();
	EXPECT_EQ(run.hw.err(), "");
}

/* The totals of talloc's reports, "total N bytes in M blocks" as "N/M", in order. */
std::vector<std::string> report_totals(const std::string &err)
{
	std::vector<std::string> totals;
	unsigned long bytes, blocks;

	for (size_t at = err.find("(total "); at != std::string::npos;
	     at = err.find("(total ", at + 1)) {
		if (sscanf(err.c_str() + at, "(total %lu bytes in %lu blocks)", &bytes, &blocks) ==
		    2)
			totals.push_back(std::to_string(bytes) + "/" + std::to_string(blocks));
	}
	return totals;
}

TEST(ctrl_probe_e2e, ThirtyCyclesAgainstFailingPeersKeepMemoryConstant)
{
	/* One peer drops every connection after one answer, so the client reconnects every other
	 * cycle; one puts a message that is not CTRL before every answer; one is down. */
	ctrl_peer dropping, noisy;
	dropping.set("x", "1");
	dropping.set_default_plan({ctrl_answer(), ctrl_close()});
	noisy.set("x", "1");
	noisy.set("y", "2");
	std::vector<ctrl_step> plan;
	for (int i = 0; i < 70; i++) {
		plan.push_back(ctrl_send(ipa_frame(0x12, "noise")));
		plan.push_back(ctrl_answer());
	}
	noisy.push_plan(plan);
	temp_dir dir;
	const std::string cfg = "no sysinfo\n" + client_lines("d", dropping.port(), {"x"}) +
	                        client_lines("n", noisy.port(), {"x", "y"}) +
	                        client_lines("down", ctrl_unused_port(), {"x"});
	child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", cfg)});

	/* Sample after cycles of the same parity, when the dropped connection is closed. */
	unsigned reports = 0;
	for (unsigned cycle : {2u, 10u, 20u, 30u}) {
		ASSERT_EQ(count_of(hw.wait_stdout("root\n", cycle, 45s), "root\n"), cycle);
		std::this_thread::sleep_for(100ms);
		hw.signal(SIGUSR1);
		reports++;
		ASSERT_EQ(count_of(hw.wait_stderr("blocks)", reports, 5s), "blocks)"), reports);
	}
	const std::vector<std::string> totals = report_totals(hw.err());
	ASSERT_EQ(totals.size(), 4u) << hw.err();
	for (const auto &t : totals)
		EXPECT_EQ(t, totals[0]) << hw.err();
	EXPECT_EQ(count_of(hw.out(), "  d\n    x: 1\n"), 15u);
	EXPECT_EQ(count_of(hw.out(), "  n\n    x: 1\n    y: 2\n"), 30u);
	EXPECT_EQ(dropping.connections(), 15u);
	EXPECT_EQ(noisy.connections(), 1u);
}

} // namespace
