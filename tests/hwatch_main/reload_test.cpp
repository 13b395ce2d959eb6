/* End-to-end tests of the reload on SIGHUP: a changed file adds and removes items at the next
 * slot, what stays keeps its state (ping counters, CTRL and OpenVPN connections, a command's run
 * in flight), what goes is ended (connections closed, a hung command's group killed), a bad file
 * keeps everything running as it was, the counts of reloads are in the metrics, and many reloads
 * leave the memory and the descriptors as they were. */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ctrl_peer.h"
#include "loopback.h"
#include "mgmt_peer.h"
#include "netns.h"
#include "private_dns.h"
#include "process.h"
#include "report_slots.h"
#include "tempdir.h"

namespace
{

/* The last complete report in `out`. */
std::string last_report(const std::string &out)
{
	const size_t end = out.rfind("root\n");
	const size_t begin = end == std::string::npos ? end : out.rfind("root\n", end - 1);
	return begin == std::string::npos ? "" : out.substr(begin, end - begin);
}

/* Waits until the last complete report of `hw` is `report`; that report, or the last one seen. */
std::string wait_report(child_process &hw, const std::string &report)
{
	for (int i = 0; i < 50; i++) {
		const std::string last = last_report(hw.out());
		if (last == report)
			return last;
		hw.drain(100ms);
	}
	return last_report(hw.out());
}

/* The value of the sample `series` in the metrics file `prom`, or -1 without it. */
double sample_in(const std::string &prom, const std::string &series)
{
	const std::string text = read_file(prom);
	const size_t at = text.find("\n" + series + " ");
	return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST(Reload, AChangedFileAddsAndRemovesItemsAtTheNextSlot)
{
	temp_dir dir;
	const std::string a = dir.write("a", "1\n"), b = dir.write("b", "2\n");
	const std::string cfg =
	    dir.write("h.cfg", "no sysinfo\nfile a " + a + "\nshellcmd s echo x\n");
	const std::string prom = dir.file("h.prom");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-P", prom});

	EXPECT_EQ(wait_report(hw, "root\n  file\n    a: 1\n  shellcmd\n    s: x\n"),
	          "root\n  file\n    a: 1\n  shellcmd\n    s: x\n");
	dir.write("h.cfg", "no sysinfo\ninterval 2\nfile a " + a + "\nfile b " + b + "\n");
	hw.signal(SIGHUP);
	EXPECT_EQ(wait_report(hw, "root\n  file\n    a: 1\n    b: 2\n"),
	          "root\n  file\n    a: 1\n    b: 2\n");
	EXPECT_EQ(hw.wait_stderr("Reloaded"), "Reloaded " + cfg + "\n");

	/* The new interval holds from the slot of the reload on. */
	const size_t before = count_of(hw.out(), "root\n");
	hw.drain(4100ms);
	EXPECT_LE(count_of(hw.out(), "root\n") - before, 3u);
	EXPECT_GE(count_of(hw.out(), "root\n") - before, 2u);
	EXPECT_EQ(sample_in(prom, "hostwatch_config_reloads_total{result=\"success\"}"), 1);
	EXPECT_EQ(sample_in(prom, "hostwatch_config_reloads_total{result=\"failure\"}"), 0);
	EXPECT_GT(sample_in(prom, "hostwatch_config_last_reload_success_timestamp_seconds"), 1.7e9);
}

TEST(Reload, ABadLineKeepsTheRunningConfiguration)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nshellcmd s echo x\n");
	const std::string prom = dir.file("h.prom");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-P", prom});

	EXPECT_EQ(wait_report(hw, "root\n  shellcmd\n    s: x\n"), "root\n  shellcmd\n    s: x\n");
	dir.write("h.cfg", "no sysinfo\nshellcmd t echo y\nfrobnicate\n");
	hw.signal(SIGHUP);
	const std::string failed =
	    "Reloading " + cfg + " failed; the running configuration stays\n";
	const std::string &err = hw.wait_stderr(failed);
	EXPECT_EQ(err, cfg + ":3: unknown command: frobnicate\nFailed to parse the config file " +
	                   cfg + "\n" + failed)
	    << "the start's messages, then the reload's";
	const size_t reports = count_of(hw.out(), "root\n");
	EXPECT_GE(count_of(hw.wait_stdout("root\n", reports + 2), "root\n"), reports + 2);
	EXPECT_EQ(last_report(hw.out()), "root\n  shellcmd\n    s: x\n");
	EXPECT_EQ(sample_in(prom, "hostwatch_config_reloads_total{result=\"failure\"}"), 1);
	EXPECT_EQ(sample_in(prom, "hostwatch_config_reloads_total{result=\"success\"}"), 0);
	EXPECT_EQ(sample_in(prom, "hostwatch_config_last_reload_success_timestamp_seconds"), -1);
	EXPECT_TRUE(hw.running());
}

TEST(Reload, AnOpenVpnInterfaceThatStaysKeepsItsConnection)
{
	loopback_server vpn;
	ASSERT_TRUE(vpn.listen());
	scripted_peer peer(vpn, {{"1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\nEND\r\n"}});
	temp_dir dir;
	const std::string line = "openvpn 127.0.0.1 " + std::to_string(vpn.port) + "\n";
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n" + line);
	child_process hw({HOSTWATCH_BIN, "-c", cfg});

	ASSERT_NE(hw.wait_stdout("CONNECTED").find("CONNECTED"), std::string::npos) << hw.err();
	dir.write("h.cfg", "no sysinfo\nshellcmd s echo x\n" + line);
	hw.signal(SIGHUP);
	ASSERT_NE(hw.wait_stderr("Reloaded").find("Reloaded"), std::string::npos);
	const size_t reports = count_of(hw.out(), "root\n");
	const std::string &out = hw.wait_stdout("root\n", reports + 3);
	ASSERT_GE(count_of(out, "root\n"), reports + 3);
	EXPECT_NE(last_report(out).find("CONNECTED"), std::string::npos) << last_report(out);
	EXPECT_EQ(peer.accepted().size(), 1u) << "the connection was not reopened";
	EXPECT_TRUE(peer.closed().empty());
}

/* The sequence number ("dropped: D/S") of the host 127.0.0.1 in `report`, or -1 without it. */
long loopback_sequence(const std::string &report)
{
	static const std::regex dropped("    127\\.0\\.0\\.1\n      IP: 127\\.0\\.0\\.1\n"
	                                "      dropped: \\d+/(\\d+)\n");
	std::smatch match;

	return std::regex_search(report, match, dropped) ? std::stol(match[1]) : -1;
}

/* Waits up to 10 s until the last complete report of `hw` holds every one of `parts` and has
 * sent at least `sent` echoes to 127.0.0.1; that report, or the last one seen. */
std::string wait_report_with(child_process &hw, const std::vector<std::string> &parts,
                             long sent = -1)
{
	std::string last;

	for (int i = 0; i < 100; i++) {
		last = last_report(hw.out());
		bool all = loopback_sequence(last) >= sent;
		for (const std::string &part : parts)
			all = all && last.find(part) != std::string::npos;
		if (all)
			break;
		hw.drain(100ms);
	}
	return last;
}

/* A monitor in a private network namespace with an item of every kind that holds state: a host
 * pinged (127.0.0.1), two CTRL clients, a command that hangs and notes its process group, a
 * slow command that notes the start and the end of each of its runs, and a quick one. The test
 * reloads it once it has sent a few echoes and read its peers. */
class reload_running : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		REQUIRE_NETNS();
		ASSERT_EQ(enter_private_netns(), "");
		peer_.emplace();
		gone_peer_.emplace();
		peer_->set("v", "1");
		peer_->set("w", "2");
		gone_peer_->set("v", "3");
		cfg_ =
		    dir_.write("h.cfg", settings_ + client("gw", *peer_, {"v"}) +
		                            client("gone", *gone_peer_, {"v"}) + ping_line_ +
		                            hang_line() + slow_line() + "shellcmd quick echo x\n");
		hw_.emplace(std::vector<std::string>{HOSTWATCH_BIN, "-c", cfg_, "-P", prom()});
		/* The first reports: the slow command has ended a run, four echoes have been sent
		 * and each client has read its variable. */
		running_ = wait_report_with(
		    *hw_, {"  gw\n    v: 1\n", "  gone\n    v: 3\n", "slow: done\n"}, 4);
		ASSERT_GE(loopback_sequence(running_), 4) << running_ << hw_->err();
		ASSERT_TRUE(peer_->wait_connections(1));
		ASSERT_TRUE(gone_peer_->wait_connections(1));
		const std::vector<std::string> hung = first_lines(dir_.file("hang"), 1);
		ASSERT_EQ(hung.size(), 1u);
		hang_group_ = hung[0];
	}

	static std::string client(const std::string &name, const ctrl_peer &peer,
	                          const std::vector<std::string> &vars)
	{
		std::string text =
		    "ctrl-client " + name + " 127.0.0.1 " + std::to_string(peer.port()) + "\n";
		for (const std::string &var : vars)
			text += " get-variable " + var + "\n";
		return text;
	}
	std::string hang_line() const
	{
		return "shellcmd hang echo $$ >>" + dir_.file("hang") + "; sleep 1000\n";
	}
	/* Each run of "slow" lasts 2 s, so that a run is in flight at most slots. */
	std::string slow_line() const
	{
		return "shellcmd slow echo $$ >>" + dir_.file("started") + "; sleep 2; echo $$ >>" +
		       dir_.file("ended") + "; echo done\n";
	}
	std::string prom() const { return dir_.file("h.prom"); }
	/* Hangs up once a run of the slow command has just started, so that the run is in flight
	 * when the reload takes over; the group of that run. */
	std::string reload_while_slow_runs()
	{
		const unsigned runs = count_of(read_file(dir_.file("started")), "\n");
		const std::string started = wait_file(dir_.file("started"), "\n", runs + 1, 5s);
		EXPECT_EQ(count_of(started, "\n"), runs + 1);
		hw_->signal(SIGHUP);
		const std::vector<std::string> lines = first_lines(dir_.file("started"), runs + 1);
		return lines.size() == runs + 1 ? lines.back() : "";
	}

	temp_dir dir_;
	std::optional<ctrl_peer> peer_, gone_peer_;
	/* The hung command is not cut off at its time-out while the test runs. */
	const std::string settings_ = "no sysinfo\nshellcmd-timeout 60\n";
	const std::string ping_line_ = "ping 127.0.0.1\n";
	std::string cfg_;
	std::optional<child_process> hw_;
	std::string running_;    /* a report before the reload */
	std::string hang_group_; /* the process group of the hung command's run */
};

TEST_F(reload_running, WhatStaysKeepsItsStateWhatGoesIsEndedAndWhatIsNewStarts)
{
	const std::string a = dir_.write("a", "1\n");
	dir_.write("h.cfg", settings_ + client("gw", *peer_, {"v", "w"}) + ping_line_ +
	                        "ping 127.0.0.2\n" + "file a " + a + "\n" + slow_line() +
	                        "shellcmd quick echo x\n");
	const long sent_before = loopback_sequence(last_report(hw_->out()));
	const std::string slow_group = reload_while_slow_runs();
	ASSERT_NE(hw_->wait_stderr("Reloaded").find("Reloaded " + cfg_ + "\n"), std::string::npos)
	    << hw_->err();

	/* The new items report; the variable added to the client that stays is read on its
	 * connection with the next chain. */
	const std::string after =
	    wait_report_with(*hw_, {"  gw\n    v: 1\n    w: 2\n",
	                            "    127.0.0.2\n      IP: 127.0.0.2\n", "  file\n    a: 1\n"});
	ASSERT_NE(after.find("w: 2"), std::string::npos) << after << hw_->err();
	EXPECT_EQ(after.find("gone"), std::string::npos) << after;
	EXPECT_EQ(after.find("hang"), std::string::npos) << after;
	/* The echoes of the host that stays go on counting from where they were. */
	EXPECT_GT(loopback_sequence(after), sent_before) << running_ << after;
	EXPECT_EQ(peer_->connections(), 1u) << "the connection that stays was not reopened";
	/* The removed client's connection is closed, the hung command's group killed. */
	EXPECT_TRUE(gone_peer_->wait_finished(1));
	EXPECT_EQ(group_left(hang_group_), std::vector<std::string>{}) << hang_group_;
	/* The slow command's run in flight at the reload went on to its end. */
	ASSERT_FALSE(slow_group.empty());
	EXPECT_NE(wait_file(dir_.file("ended"), slow_group + "\n", 1, 5s).find(slow_group + "\n"),
	          std::string::npos)
	    << "the run of group " << slow_group << " was cut off";
	EXPECT_GE(std::stod(sample_value(read_file(prom()),
	                                 "hostwatch_ping_received_total{host=\"127.0.0.1\"}")),
	          4.0);
	EXPECT_EQ(count_of(hw_->err(), "\n"), 1u) << hw_->err();
}

TEST_F(reload_running, ABadLineLeavesEverythingRunningAsItWas)
{
	dir_.write("h.cfg", "no sysinfo\n" + ping_line_ + "ping 127.0.0.2\nfrobnicate\n");
	const long sent_before = loopback_sequence(last_report(hw_->out()));
	hw_->signal(SIGHUP);
	const std::string failed =
	    "Reloading " + cfg_ + " failed; the running configuration stays\n";
	ASSERT_NE(hw_->wait_stderr(failed).find(failed), std::string::npos) << hw_->err();

	const size_t reports = count_of(hw_->out(), "root\n");
	ASSERT_GE(count_of(hw_->wait_stdout("root\n", reports + 3), "root\n"), reports + 3);
	const std::string after = last_report(hw_->out());
	EXPECT_NE(after.find("  gw\n    v: 1\n  gone\n    v: 3\n"), std::string::npos) << after;
	EXPECT_EQ(after.find("127.0.0.2"), std::string::npos) << after;
	EXPECT_NE(after.find("    quick: x\n"), std::string::npos) << after;
	EXPECT_GE(loopback_sequence(after), sent_before + 2) << running_ << after;
	EXPECT_EQ(peer_->connections(), 1u);
	EXPECT_EQ(gone_peer_->connections(), 1u);
	EXPECT_EQ(gone_peer_->finished(), 0u);
	/* The hung command still runs: its group is as it was. */
	EXPECT_FALSE(group_members(hang_group_, false).empty()) << hang_group_;
}

/* A reload that adds a ping host whose name server never answers: the reading does not look the
 * name up, so no slot goes without its report while the probe's thread waits for the look-up,
 * which then fails with a line of its own. */
class reload_unanswered_name : public private_dns_test
{
};

TEST_F(reload_unanswered_name, LeavesEverySlotItsReport)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nping 127.0.0.1\n");
	child_process hw({HOSTWATCH_BIN, "-F", "json", "-c", cfg});
	std::vector<slot_report> reports;

	follow_slots(hw, reports, 2, 1s);
	ASSERT_EQ(reports.size(), 2u) << hw.err();
	dir.write("h.cfg", "no sysinfo\nping 127.0.0.1\nping nosuch.example\n");
	hw.signal(SIGHUP);
	follow_slots(hw, reports, 10, 1s);
	ASSERT_EQ(reports.size(), 10u) << hw.err();
	expect_report_every_slot(reports, 1s);
	const std::string failed = "Couldn't add pinger for nosuch.example: ";
	const std::string &err = hw.wait_stderr(failed);
	EXPECT_TRUE(err.starts_with("Reloaded " + cfg + "\n" + failed)) << err;
	EXPECT_GT(dns->queries(), 0u) << "the name was looked up";
}

/* The monitor's talloc total of its state, its resident size and its open descriptors, from its
 * SIGUSR1 report and /proc. */
struct memory_figures {
	long talloc_bytes = -1;
	long rss_kb = -1;
	long descriptors = -1;
};

memory_figures memory_of(child_process &hw)
{
	const std::string report_line = "talloc report on 'struct hwatch_state' (total ";
	const unsigned reports = count_of(hw.err(), report_line);
	memory_figures m;

	hw.signal(SIGUSR1);
	const std::string &err = hw.wait_stderr(report_line, reports + 1);
	std::smatch total;
	const std::string last = err.substr(err.rfind(report_line));
	if (std::regex_search(last, total, std::regex("total +(\\d+) bytes")))
		m.talloc_bytes = std::stol(total[1]);
	std::ifstream status("/proc/" + std::to_string(hw.pid()) + "/status");
	for (std::string field; status >> field;) {
		if (field == "VmRSS:") {
			status >> m.rss_kb;
			break;
		}
	}
	/* Counted right after a report, when no command runs and no connection is being made. */
	const unsigned written = count_of(hw.out(), "root\n");
	EXPECT_GE(count_of(hw.wait_stdout("root\n", written + 1), "root\n"), written + 1);
	m.descriptors = (long)std::distance(
	    std::filesystem::directory_iterator("/proc/" + std::to_string(hw.pid()) + "/fd"),
	    std::filesystem::directory_iterator());
	return m;
}

/* Hundreds of hang-ups, each reading one of two configurations with items of every kind, some
 * in both and some in one: most readings are replaced by a newer one before their slot, one in
 * each slot replaces the running state. The state, the resident size and the descriptors end
 * where they were. */
TEST(Reload, HundredsOfReloadsLeaveTheMemoryAsItWas)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_private_netns(), "");
	ctrl_peer ctrl;
	ctrl.set("v", "1");
	loopback_server vpn;
	ASSERT_TRUE(vpn.listen());
	scripted_peer vpn_peer(vpn,
	                       {{"1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\nEND\r\n"}});
	temp_dir dir;
	const std::string a = dir.write("a", "1\n");
	const std::string both = "openvpn 127.0.0.1 " + std::to_string(vpn.port) +
	                         "\nping 127.0.0.1\nctrl-client gw 127.0.0.1 " +
	                         std::to_string(ctrl.port()) + "\n get-variable v\n";
	const std::string one = "no sysinfo\nfile a " + a + "\nshellcmd s echo x\n" + both;
	const std::string two = "file b " + a + "\nshellcmd t echo y\nnetdev lo\nping 127.0.0.2\n" +
	                        both + " get-variable w\nctrl-client gw2 127.0.0.1 " +
	                        std::to_string(ctrl.port()) + "\n get-variable v\n";
	const std::string cfg = dir.write("h.cfg", one);
	/* Replaced whole, so that no reading sees half a file. */
	const auto install = [&](const std::string &text) {
		std::filesystem::rename(dir.write("next.cfg", text), cfg);
	};
	child_process hw({HOSTWATCH_BIN, "-c", cfg});
	/* Once it reports, its signals are caught. */
	ASSERT_GE(count_of(hw.wait_stdout("root\n"), "root\n"), 1u);
	const auto reload_all = [&](int times) {
		for (int i = 0; i < times; i++) {
			install(i % 2 ? one : two);
			hw.signal(SIGHUP);
			std::this_thread::sleep_for(20ms);
		}
		install(one);
		hw.signal(SIGHUP);
	};

	/* The first reloads make what the process keeps for good (buffers, indexes). */
	reload_all(20);
	ASSERT_GE(count_of(hw.wait_stderr("Reloaded"), "Reloaded"), 1u);
	hw.drain(1500ms);
	const memory_figures before = memory_of(hw);
	const unsigned applied = count_of(hw.err(), "Reloaded");
	reload_all(300);
	/* Six seconds of hang-ups: a reading applied in each slot. */
	ASSERT_GE(count_of(hw.wait_stderr("Reloaded", applied + 4), "Reloaded"), applied + 4);
	hw.drain(1500ms);
	const memory_figures after = memory_of(hw);

	ASSERT_GT(before.talloc_bytes, 0) << hw.err();
	EXPECT_EQ(after.talloc_bytes, before.talloc_bytes);
	/* The allocator keeps some pages it was given; a leaked state a reading would be 2 kB,
	 * some 600 kB over these readings. The address sanitizer holds freed memory back in its
	 * quarantine, so that its build's resident size grows with what is freed. */
#ifndef __SANITIZE_ADDRESS__
	EXPECT_LE(after.rss_kb, before.rss_kb + 256) << "resident kB before " << before.rss_kb;
#endif
	EXPECT_EQ(after.descriptors, before.descriptors);
	EXPECT_EQ(count_of(hw.err(), "failed"), 0u) << hw.err();
}

} // namespace
