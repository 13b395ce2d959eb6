/* End-to-end test of the alerts' PromQL on the metrics file: hostwatch writes its -P file into
 * node_exporter's textfile directory and a Prometheus server scrapes node_exporter every second,
 * all in a private network namespace; faults are injected on a timeline (a device missing from
 * the start and one deleted, a CTRL variable answering ERROR, echo replies switched off, a
 * command that starts to time out) and the query API gives the answers the alerts act on. */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ctrl_peer.h"
#include "netns.h"
#include "process.h"
#include "prometheus_server.h"
#include "tempdir.h"

namespace
{

/* Runs `script` with /bin/sh; its result. */
run_result shell(const std::string &script)
{
	return run_program({"/bin/sh", "-c", script}, 5s);
}

/* The query gave one series whose value lies within [low, high]. */
std::function<bool(const std::vector<std::string> &)> one_within(double low, double high)
{
	return [low, high](const std::vector<std::string> &values) {
		if (values.size() != 1)
			return false;
		const double v = strtod(values[0].c_str(), nullptr);
		return v >= low && v <= high;
	};
}

/* The share of the echo requests of the last seconds that got their reply, as the loss alert
 * reads it. */
const char reply_ratio[] =
    "rate(hostwatch_ping_received_total[4s]) / rate(hostwatch_ping_sent_total[4s])";

TEST(Alerts, PromqlOfTheAlertsFollowsInjectedFaults)
{
	REQUIRE_NETNS();
	REQUIRE_PROGRAM(prometheus_bin, "prometheus");
	REQUIRE_PROGRAM(node_exporter_bin, "prometheus-node-exporter");
	ASSERT_EQ(enter_private_netns(), "");
	run_result made = shell("ip link add hwgone type veth peer name hwgonep");
	ASSERT_TRUE(made.exited && made.status == 0) << made.err;
	ASSERT_EQ(read_file("/proc/sys/net/ipv4/icmp_echo_ignore_all"), "0\n")
	    << "echo replies are on in a fresh namespace";

	/* The peer does not know "bad" and answers its GET with ERROR. */
	ctrl_peer ctrl;
	ctrl.set("b", "2");
	ctrl.set("c", "3");
	temp_dir dir;
	const std::string textfiles = dir.file("textfile");
	ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
	const std::string slow_flag = dir.file("slow");
	const std::string cfg =
	    dir.write("h.cfg", "netdev hwgone\n"
	                       "netdev hwnever0\n"
	                       "ping 127.0.0.1\n"
	                       "shellcmd-timeout 1\n"
	                       "shellcmd slow [ -e " +
	                           slow_flag +
	                           " ] && sleep 10; echo ok\n"
	                           "ctrl-client gw1 127.0.0.1 " +
	                           std::to_string(ctrl.port()) +
	                           "\n get-variable bad\n get-variable b\n get-variable c\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-F", "none", "-P", textfiles + "/hw.prom"});
	textfile_exporter exporter(textfiles);
	prometheus_server prometheus(dir, "node", "127.0.0.1:" + std::to_string(exporter.port()));

	ASSERT_TRUE(prometheus.wait_ready()) << prometheus.process().err();
	ASSERT_EQ(prometheus.query_until("up{job=\"node\"}", {"1"}, 15s),
	          std::vector<std::string>{"1"})
	    << prometheus.process().err() << exporter.process().err();

	/* Before the faults: the device that never existed is the only one missing. */
	EXPECT_EQ(prometheus.query_until("hostwatch_netdev_present == 0", {"0"}, 10s),
	          std::vector<std::string>{"0"});
	EXPECT_EQ(prometheus.query("hostwatch_netdev_present{device=\"hwnever0\"}"),
	          std::vector<std::string>{"0"});
	EXPECT_EQ(prometheus.query("hostwatch_netdev_present{device=\"hwgone\"}"),
	          std::vector<std::string>{"1"});
	/* Only the variable answering ERROR is not ok, the others keep their values, and the
	 * client stays up. */
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_variable_ok == 0"),
	          std::vector<std::string>{"0"});
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_variable_ok{variable=\"bad\"}"),
	          std::vector<std::string>{"0"});
	EXPECT_EQ(prometheus.query("sum(hostwatch_ctrl_variable_ok)"),
	          std::vector<std::string>{"2"});
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_value{variable=\"b\"}"),
	          std::vector<std::string>{"2"});
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_value{variable=\"c\"}"),
	          std::vector<std::string>{"3"});
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_up"), std::vector<std::string>{"1"});
	/* Its error lines are the only ones: one per cycle. */
	EXPECT_EQ(prometheus.query("count(hostwatch_log_messages_total > 0)"),
	          std::vector<std::string>{"1"});
	const std::vector<std::string> errors = prometheus.query(
	    "hostwatch_log_messages_total{peer=\"127.0.0.1:" + std::to_string(ctrl.port()) + "\"}");
	EXPECT_TRUE(one_within(1, 1000)(errors)) << testing::PrintToString(errors);
	EXPECT_EQ(prometheus.query("hostwatch_shellcmd_ok{name=\"slow\"}"),
	          std::vector<std::string>{"1"});
	/* Every echo answered, in well under a millisecond on the loopback. */
	const std::vector<std::string> replied =
	    prometheus.query_until(reply_ratio, one_within(0.99, 1.01), 10s);
	EXPECT_TRUE(one_within(0.99, 1.01)(replied)) << testing::PrintToString(replied);
	const char quantile[] =
	    "histogram_quantile(0.9, rate(hostwatch_ping_rtt_seconds_bucket[4s]))";
	const std::vector<std::string> fast = prometheus.query(quantile);
	EXPECT_TRUE(one_within(0.000001, 0.001)(fast)) << testing::PrintToString(fast);

	/* The faults: the device deleted, echo replies switched off, the command held past its
	 * time-out. */
	made = shell("ip link del hwgone && touch " + slow_flag);
	ASSERT_TRUE(made.exited && made.status == 0) << made.err;
	ASSERT_TRUE(set_net_sysctl("ipv4/icmp_echo_ignore_all", "1"));
	EXPECT_EQ(prometheus.query_until("hostwatch_netdev_present{device=\"hwgone\"}", {"0"}, 10s),
	          std::vector<std::string>{"0"})
	    << "a deleted device reads 0";
	EXPECT_EQ(prometheus.query("count(hostwatch_netdev_present == 0)"),
	          std::vector<std::string>{"2"});
	const std::vector<std::string> lost =
	    prometheus.query_until(reply_ratio, one_within(0, 0.01), 10s);
	EXPECT_TRUE(one_within(0, 0.01)(lost)) << testing::PrintToString(lost);
	EXPECT_EQ(prometheus.query_until("hostwatch_shellcmd_ok{name=\"slow\"}", {"0"}, 10s),
	          std::vector<std::string>{"0"});
	const std::vector<std::string> timeouts =
	    prometheus.query("hostwatch_shellcmd_timeouts_total{name=\"slow\"}");
	EXPECT_TRUE(one_within(1, 100)(timeouts)) << testing::PrintToString(timeouts);
	EXPECT_EQ(prometheus.query("hostwatch_ctrl_variable_ok == 0"),
	          std::vector<std::string>{"0"})
	    << "still only the variable that answers ERROR";

	/* Echo replies on again: the loss ends. */
	ASSERT_TRUE(set_net_sysctl("ipv4/icmp_echo_ignore_all", "0"));
	const std::vector<std::string> back =
	    prometheus.query_until(reply_ratio, one_within(0.99, 1.01), 10s);
	EXPECT_TRUE(one_within(0.99, 1.01)(back)) << testing::PrintToString(back);

	hw.signal(SIGTERM);
	const run_result ended = hw.wait(5s);
	EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << ended.err;
}

} // namespace
