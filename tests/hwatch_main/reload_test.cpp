/* End-to-end tests of the reload on SIGHUP: a changed file adds and removes items at the next
 * slot, what stays keeps its state (an OpenVPN connection is not reopened), a bad file keeps the
 * running configuration, the counts of reloads are in the metrics, and many reloads leave the
 * memory as it was. */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>

#include "loopback.h"
#include "mgmt_peer.h"
#include "process.h"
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

/* The monitor's talloc total of its state and its resident size, from its SIGUSR1 report and
 * /proc. */
struct memory_figures {
	long talloc_bytes = -1;
	long rss_kb = -1;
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
	return m;
}

/* Hundreds of hang-ups, each reading one of two configurations: most readings are replaced by a
 * newer one before their slot, one in each slot replaces the running state. The state and the
 * resident size end where they were. */
TEST(Reload, HundredsOfReloadsLeaveTheMemoryAsItWas)
{
	temp_dir dir;
	const std::string a = dir.write("a", "1\n");
	const std::string one = "no sysinfo\nfile a " + a + "\nshellcmd s echo x\n";
	const std::string two = "no sysinfo\nfile b " + a + "\nshellcmd t echo y\nnetdev lo\n";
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
	 * some 600 kB over these readings. */
	EXPECT_LE(after.rss_kb, before.rss_kb + 256) << "resident kB before " << before.rss_kb;
	EXPECT_EQ(count_of(hw.err(), "failed"), 0u) << hw.err();
}

} // namespace
