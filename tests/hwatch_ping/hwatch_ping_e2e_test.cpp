/* End-to-end tests of the ping probe: the built monitor pings loopback addresses inside private
 * network namespaces that have only lo, so that no echo request and no name query leaves the
 * machine. */
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sysexits.h>
#include <vector>

#include <gtest/gtest.h>

#include "dns_peer.h"
#include "monitor.h"
#include "netns.h"
#include "private_etc.h"
#include "process.h"
#include "report_slots.h"
#include "tempdir.h"

namespace
{

using namespace std::string_literals;

/* Fails the setup, and with it the run, unless lo is the namespace's only device. */
const std::string only_lo = "[ \"$(ip -o link show | wc -l)\" -eq 1 ]\n";

const std::string setpriv = "/usr/bin/setpriv";
const std::vector<std::string> as_nobody = {setpriv, "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

const std::string no_permission_warning =
    "[0] Couldn't add pinger for 127.0.0.1: Operation not permitted\n"
    "ICMP echo needs a raw socket: run hostwatch as root or grant it CAP_NET_RAW (setcap "
    "cap_net_raw+ep on the hostwatch binary)\n";

/* The reports in `out`, each from its line "root" up to the next. */
std::vector<std::string> reports(const std::string &out)
{
	std::vector<std::string> found;
	std::istringstream in(out);
	std::string line;

	while (std::getline(in, line)) {
		if (line == "root")
			found.emplace_back();
		if (!found.empty())
			found.back() += line + "\n";
	}
	return found;
}

/* The "ping" subtree of one report, or "" when it has none. */
std::string ping_part(const std::string &report)
{
	std::istringstream in(report);
	std::string line, part;

	while (std::getline(in, line)) {
		if (part.empty() && line != "  ping")
			continue;
		if (!part.empty() && line.rfind("   ", 0) != 0)
			break;
		part += line + "\n";
	}
	return part;
}

std::string host_part(const std::string &host, const std::string &address,
                      const std::string &dropped)
{
	return "    " + host + "\n      IP: " + address + "\n      dropped: " + dropped + "\n";
}

/* The sample `name` of the host 127.0.0.1 in `metrics`; -1 when there is none. */
double loopback_sample(const std::string &metrics, const std::string &name)
{
	const std::string value = sample_value(metrics, name + "{host=\"127.0.0.1\"}");

	return value.empty() ? -1 : std::stod(value);
}

/* Checks the figures of the host 127.0.0.1 in `metrics`: every request sent got a reply or was
 * dropped, every reply is in the round-trip histogram, and its buckets add up. */
void expect_every_echo_counted(const std::string &metrics)
{
	const double sent = loopback_sample(metrics, "hostwatch_ping_sent_total");
	const double dropped = loopback_sample(metrics, "hostwatch_ping_dropped_total");
	const double received = loopback_sample(metrics, "hostwatch_ping_received_total");
	const double sum = loopback_sample(metrics, "hostwatch_ping_rtt_seconds_sum");
	const std::regex bucket("hostwatch_ping_rtt_seconds_bucket\\{host=\"127\\.0\\.0\\.1\","
	                        "le=\"([^\"]+)\"\\} ([0-9]+)\n");
	unsigned buckets = 0;
	double below = 0;
	std::string last_bound;

	EXPECT_EQ(received, sent - dropped) << metrics;
	EXPECT_EQ(loopback_sample(metrics, "hostwatch_ping_rtt_seconds_count"), received);
	for (auto it = std::sregex_iterator(metrics.begin(), metrics.end(), bucket);
	     it != std::sregex_iterator(); ++it, buckets++) {
		const double count = std::stod((*it)[2]);

		last_bound = (*it)[1];
		EXPECT_GE(count, below) << last_bound;
		below = count;
		/* liboping waits 1 second at most for the replies. */
		if (last_bound == "1") {
			EXPECT_EQ(count, received);
		}
	}
	EXPECT_EQ(buckets, 16u) << metrics;
	EXPECT_EQ(last_bound, "+Inf");
	EXPECT_EQ(below, received);
	EXPECT_GE(sum, 0);
	EXPECT_LE(sum, received);
}

class ping_e2e : public testing::Test
{
      protected:
	void SetUp() override { REQUIRE_NETNS(); }

	std::string config(const std::string &text) { return dir_.write("hostwatch.cfg", text); }

	/* One-shot run of the monitor, inside a namespace with only lo, of `prefix` + the monitor.
	 */
	run_result run_oneshot_in_netns(const std::string &cfg,
	                                std::vector<std::string> prefix = {})
	{
		const std::vector<std::string> monitor = oneshot_argv(config(cfg), {}, monitor_);

		prefix.insert(prefix.end(), monitor.begin(), monitor.end());
		return run_program(in_netns(only_lo, prefix));
	}

	/* The first `count` reports of the monitor running in a namespace after `setup`; the
	 * monitor is killed afterwards. */
	std::vector<std::string> live_reports(const std::string &setup, const std::string &cfg,
	                                      unsigned count)
	{
		child_process child(in_netns(only_lo + setup, {monitor_, "-c", config(cfg)}));
		/* The report after the last one wanted shows that one is complete. */
		std::vector<std::string> found =
		    reports(child.wait_stdout("root\n", count + 1, 30s));

		EXPECT_GT(found.size(), count) << child.err();
		if (found.size() > count)
			found.resize(count);
		return found;
	}

	/* Runs a copy of the monitor that has the raw-socket capability, as the package installs
	 * it. */
	void use_capable_copy()
	{
		monitor_ = dir_.file("hostwatch");
		std::filesystem::copy_file(HOSTWATCH_BIN, monitor_);
		const run_result setcap =
		    run_program({"/usr/sbin/setcap", "cap_net_raw+ep", monitor_});
		ASSERT_TRUE(setcap.exited && setcap.status == 0) << setcap.err;
	}

	/* Lets an unprivileged user read the configuration in the test's directory. */
	void open_dir_to_all()
	{
		std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
		                                              std::filesystem::perms::group_read |
		                                              std::filesystem::perms::group_exec |
		                                              std::filesystem::perms::others_read |
		                                              std::filesystem::perms::others_exec);
	}

	temp_dir dir_;
	std::string monitor_ = HOSTWATCH_BIN;
};

TEST_F(ping_e2e, LoopbackRepliesShowLatencyAndTtlFromTheSecondReportOn)
{
	/* A TTL other than the kernel's default shows that it is read from the reply. */
	const std::vector<std::string> r =
	    live_reports("sysctl -w net.ipv4.ip_default_ttl=57 >/dev/null", "ping 127.0.0.1\n", 3);

	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(ping_part(r[0]), "  ping\n" + host_part("127.0.0.1", "127.0.0.1", "0/0"));
	for (unsigned i = 1; i < r.size(); i++) {
		SCOPED_TRACE(r[i]);
		const std::regex expected("  ping\n    127\\.0\\.0\\.1\n      IP: 127\\.0\\.0\\.1\n"
		                          "      dropped: 0/" +
		                          std::to_string(i) +
		                          "\n      latency: [0-9]+\\.[0-9] ms\n      TTL: 57\n");
		EXPECT_TRUE(std::regex_match(ping_part(r[i]), expected));
	}
}

TEST_F(ping_e2e, IgnoredEchoesCountAsDroppedWithoutLatencyOrTtl)
{
	const std::vector<std::string> r = live_reports(
	    "sysctl -w net.ipv4.icmp_echo_ignore_all=1 >/dev/null", "ping 127.0.0.1\n", 3);

	ASSERT_EQ(r.size(), 3u);
	for (unsigned i = 0; i < r.size(); i++) {
		const std::string n = std::to_string(i);
		EXPECT_EQ(ping_part(r[i]),
		          "  ping\n" + host_part("127.0.0.1", "127.0.0.1", n + "/" + n));
	}
}

TEST_F(ping_e2e, EveryEchoCountsAsAReplyOrAsDroppedThroughCyclesWithLoss)
{
	/* The monitor runs in the test's namespace, whose kernel the test makes ignore echoes. */
	ASSERT_EQ(enter_private_netns(), "");
	const std::string metrics_file = dir_.file("hostwatch.prom");
	child_process monitor(
	    {monitor_, "-c", config("ping 127.0.0.1\n"), "-F", "none", "-P", metrics_file});

	/* Replies, then none (the kernel ignores echo requests), then replies again: each phase
	 * lasts until two more requests have got a reply, or been dropped. */
	const struct {
		const char *ignore_echoes;
		std::string until; /* the counter that must grow by two */
	} phases[] = {{"0", "hostwatch_ping_received_total"},
	              {"1", "hostwatch_ping_dropped_total"},
	              {"0", "hostwatch_ping_received_total"}};
	std::string metrics;
	for (const auto &phase : phases) {
		SCOPED_TRACE("icmp_echo_ignore_all="s + phase.ignore_echoes);
		ASSERT_TRUE(set_net_sysctl("ipv4/icmp_echo_ignore_all", phase.ignore_echoes));
		const double before = metrics.empty() ? 0 : loopback_sample(metrics, phase.until);
		const std::string grown =
		    phase.until + "{host=\"127.0.0.1\"} " + std::to_string((int)before + 2) + "\n";

		metrics = wait_file(metrics_file, grown, 1, 20s);

		ASSERT_NE(metrics.find(grown), std::string::npos) << metrics << monitor.err();
		expect_every_echo_counted(metrics);
	}
	EXPECT_EQ(monitor.err(), "");
}

/* The "dropped" text of the host 127.0.0.1 in a JSON report line, or "" when it has none. */
static std::string loopback_dropped(const std::string &line)
{
	static const std::regex dropped(
	    "\"127\\.0\\.0\\.1\":\\{\"IP\":\"127\\.0\\.0\\.1\",\"dropped\":\"([0-9]+/[0-9]+)\"");
	std::smatch match;

	return std::regex_search(line, match, dropped) ? match[1].str() : "";
}

TEST_F(ping_e2e, DuringTotalLossEverySlotHasItsReportAndSendsOneEcho)
{
	/* The monitor runs in the test's namespace, whose kernel ignores every echo request. */
	ASSERT_EQ(enter_private_netns(), "");
	ASSERT_TRUE(set_net_sysctl("ipv4/icmp_echo_ignore_all", "1"));
	child_process monitor(
	    {monitor_, "-F", "json", "-c", config("interval 1\nno sysinfo\nping 127.0.0.1\n")});
	std::vector<slot_report> reports;

	follow_slots(monitor, reports, 20, 1s);
	ASSERT_EQ(reports.size(), 20u);
	expect_report_every_slot(reports, 1s);
	for (size_t k = 0; k < reports.size(); k++) {
		SCOPED_TRACE("report " + std::to_string(k));
		/* Written long before its deadline: the wait for the replies holds no report. */
		EXPECT_LT(reports[k].seen_ms - reports[k].began_ms, 450);
		/* One echo sent in each slot, and every one of them dropped. */
		EXPECT_EQ(loopback_dropped(reports[k].line),
		          std::to_string(k) + "/" + std::to_string(k));
	}
	EXPECT_EQ(monitor.err(), "");
}

TEST_F(ping_e2e, UnresolvableNameFailsTheStart)
{
	const run_result r = run_oneshot_in_netns("ping 127.0.0.1\nping nothing.invalid\n");

	/* The status of its own tells a service manager that a later start may succeed. */
	EXPECT_TRUE(r.exited && r.status == EX_NOHOST) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(std::regex_search(
	    r.err, std::regex("(^|\n)\\[1\\] Couldn't add pinger for nothing\\.invalid: "
	                      "getaddrinfo: [^\n]+\n")))
	    << r.err;
	EXPECT_NE(
	    r.err.find("Failed to parse the config file " + dir_.file("hostwatch.cfg") + "\n"),
	    std::string::npos)
	    << r.err;
}

TEST_F(ping_e2e, SilentNameServerHoldsTheStartOnlyBriefly)
{
	/* The monitor runs in the test's namespace, where the name server is. */
	ASSERT_EQ(enter_private_netns(), "");
	ASSERT_EQ(enter_private_etc_with_local_dns(), "");
	dns_peer dns;
	ASSERT_TRUE(dns.bound());

	/* The resolver's defaults would take 15 seconds and more. */
	const run_result r =
	    run_program({monitor_, "-o", "-c", config("ping nosuch.example\n")}, 8s);

	EXPECT_FALSE(r.timed_out);
	EXPECT_TRUE(r.exited && r.status == EX_NOHOST) << r.err;
	EXPECT_TRUE(std::regex_search(
	    r.err, std::regex("(^|\n)\\[0\\] Couldn't add pinger for nosuch\\.example: [^\n]+\n")))
	    << r.err;
	EXPECT_GT(dns.queries(), 0u) << "the name server was asked";
}

TEST_F(ping_e2e, RemovingAnUnknownHostFailsTheStart)
{
	const run_result r = run_oneshot_in_netns("ping 127.0.0.1\nno ping 127.0.0.2\n");

	EXPECT_TRUE(r.exited && r.status == 2) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(std::regex_search(
	    r.err, std::regex("(^|\n)\\[1\\] Couldn't remove 127\\.0\\.0\\.2 pinger: [^\n]+\n")))
	    << r.err;
}

TEST_F(ping_e2e, RemovedHostIsNotReported)
{
	const run_result r =
	    run_oneshot_in_netns("ping 127.0.0.1\nping 127.0.0.2\nno ping 127.0.0.1\n");

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(ping_part(r.out), "  ping\n" + host_part("127.0.0.2", "127.0.0.2", "0/0"));
}

TEST_F(ping_e2e, HostsKeepTheirConfiguredNamesAndOrder)
{
	/* The names resolve from a hosts file seen only in the test's own mount namespace. */
	ASSERT_EQ(enter_private_etc({{"hosts", "127.0.0.2 beta\n127.0.0.3 alpha\n"}}), "");
	const run_result r = run_oneshot_in_netns("ping beta\nping alpha\n");

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(ping_part(r.out), "  ping\n" + host_part("beta", "127.0.0.2", "0/0") +
	                                host_part("alpha", "127.0.0.3", "0/0"));
}

TEST_F(ping_e2e, WithoutRawSocketPermissionTheStartFailsAndSaysWhy)
{
	open_dir_to_all();
	const run_result r = run_oneshot_in_netns("ping 127.0.0.1\n", as_nobody);

	EXPECT_TRUE(r.exited && r.status == 2) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(no_permission_warning), std::string::npos) << r.err;
}

TEST_F(ping_e2e, RawSocketCapabilityOnTheBinaryLetsAnyUserPing)
{
	open_dir_to_all();
	ASSERT_NO_FATAL_FAILURE(use_capable_copy());

	const run_result r = run_oneshot_in_netns("ping 127.0.0.1\n", as_nobody);

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(ping_part(r.out), "  ping\n" + host_part("127.0.0.1", "127.0.0.1", "0/0"));
}

/* How a command's capabilities show when it has none. */
const std::string no_capability = "CapInh: 0000000000000000 CapPrm: 0000000000000000 "
                                  "CapEff: 0000000000000000 CapAmb: 0000000000000000 ";

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string> &then)
{
	first.insert(first.end(), then.begin(), then.end());
	return first;
}

/* As nobody, the way the systemd unit starts the monitor: no new privileges, and CAP_NET_RAW alone
 * in the bounding set and handed on in the ambient set. */
const std::vector<std::string> as_nobody_by_the_unit =
    joined(as_nobody, {"--no-new-privs", "--bounding-set=-all,+net_raw", "--inh-caps=+net_raw",
                       "--ambient-caps=+net_raw"});

struct capability_case {
	const char *why;
	bool capable_copy;               /* the monitor's file has the capability */
	std::vector<std::string> prefix; /* the starter */
	const char *caps;                /* the command's sets; null: not looked at */
	const char *raw_socket;          /* whether the command could open one */
};

const capability_case capability_cases[] = {
    {"the file capability, started by hand", true, as_nobody, no_capability.c_str(), "refused"},
    {"the file capability, started by the unit", true, as_nobody_by_the_unit, no_capability.c_str(),
     "refused"},
    {"the unit's ambient capability, on a file without one", false, as_nobody_by_the_unit,
     no_capability.c_str(), "refused"},
    {"as root commands have root's rights: the check sees a raw socket",
     false,
     {},
     nullptr,
     "opened"},
};

/* The capability is the monitor's alone: a shell command, run by any user who can start the
 * monitor, gets neither its raw socket nor a capability to open one of its own, however the
 * monitor got it. */
TEST_F(ping_e2e, ShellCommandsGetNoCapabilityAndNoRawSocketOfTheMonitor)
{
	const std::string cfg =
	    "ping 127.0.0.1\n"
	    "shellcmd sockets ls -l /proc/self/fd | grep -c socket:\n"
	    "shellcmd caps grep -E '^Cap(Inh|Prm|Eff|Amb):' /proc/self/status | tr '\\t\\n' '  '\n"
	    "shellcmd raw /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET, "
	    "socket.SOCK_RAW, socket.IPPROTO_ICMP); print(\"opened\")' 2>/dev/null || echo "
	    "refused\n";

	open_dir_to_all();
	ASSERT_NO_FATAL_FAILURE(use_capable_copy());
	const std::string capable_copy = monitor_;
	for (const auto &c : capability_cases) {
		SCOPED_TRACE(c.why);
		monitor_ = c.capable_copy ? capable_copy : HOSTWATCH_BIN;

		const run_result r = run_oneshot_in_netns(cfg, c.prefix);

		ASSERT_TRUE(r.exited && r.status == 0) << r.err;
		EXPECT_EQ(ping_part(r.out),
		          "  ping\n" + host_part("127.0.0.1", "127.0.0.1", "0/0"));
		EXPECT_NE(r.out.find("\n  shellcmd\n    sockets: 0\n"), std::string::npos) << r.out;
		if (c.caps) {
			EXPECT_NE(r.out.find("\n    caps: "s + c.caps + "\n"), std::string::npos)
			    << r.out;
		}
		EXPECT_NE(r.out.find("\n    raw: "s + c.raw_socket + "\n"), std::string::npos)
		    << r.out;
	}
}

} // namespace
