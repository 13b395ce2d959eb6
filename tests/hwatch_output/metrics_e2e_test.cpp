/* End-to-end test of the metrics file with its real consumers: hostwatch with every probe kind
 * (CTRL and OpenVPN peers, ping, lo) in a private network namespace writes the file, promtool
 * checks it, and node_exporter's textfile collector serves it. */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "ctrl_peer.h"
#include "http_client.h"
#include "mgmt_peer.h"
#include "netns.h"
#include "process.h"
#include "prometheus_server.h"
#include "tempdir.h"

namespace
{

// Runs the monitor against live peers and real consumers and judges it by the text of its metrics
// file. The first test sets up a private network, the peers and the input files, starts the
// monitor, polls its file until the slow samples are there, and checks one snapshot for the
// expected lines; promtool and the exporter then read the file that the running monitor keeps
// replacing. The second test points two monitors at one directory and checks what the exporter
// makes of their files. Peers must be set up before the configuration, which carries their ports.
TEST(Metrics, EveryProbeKindPassesPromtoolAndNodeExporterServesIt)
{
	REQUIRE_NETNS();
	// Must come before any peer is made: a socket stays in the namespace it was created in, and
	// the monitor, a child started later, inherits the private one.
	ASSERT_EQ(enter_private_netns(), "");

	ctrl_peer ctrl;
	ctrl.set("temp", "21.5");
	// Not a number, so it is expected as a label of hostwatch_ctrl_info, while 21.5 becomes a
	// hostwatch_ctrl_value sample. Its quote and backslash must come out escaped: a"b\c is written
	// as a\"b\\c.
	ctrl.set("mode", "a\"b\\c");
	loopback_server vpn;
	ASSERT_TRUE(vpn.listen());
	scripted_peer vpn_peer(vpn,
	                       {{"17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\nEND\r\n"}});
	const std::string vpn_addr = "127.0.0.1:" + std::to_string(vpn.port);
	const std::string ctrl_port = std::to_string(ctrl.port());
	const std::string gone_port = std::to_string(ctrl_unused_port());

	temp_dir dir;
	dir.write("count", "42\n");
	// Quotes and backslash must be escaped and the ESC byte kept as it is. The lone byte e9 is not
	// valid UTF-8 and must turn into U+FFFD, the bytes ef bf bd in the expected line.
	dir.write("odd", "say \"hi\" C:\\dir \x1b[1m caf\xe9\n");
	// File names here are relative to the monitor's working directory. "missing" does not exist
	// and "." is a directory, so both must read 0 in hostwatch_file_readable. The printf prints a
	// real newline, which the label value must show as \n.
	const std::string cfg = dir.write(
	    "h.cfg", "file count count\n"
	             "file odd odd\n"
	             "file missing missing\n"
	             "file dir .\n"
	             "netdev lo\n"
	             "netdev nosuch0\n"
	             "ping 127.0.0.1\n"
	             "shellcmd answer echo 7\n"
	             "shellcmd words printf 'two\\nlines'\n"
	             "openvpn 127.0.0.1 " +
	                 std::to_string(vpn.port) +
	                 "\n"
	                 "ctrl-client gw1 127.0.0.1 " +
	                 ctrl_port + "\n get-variable temp\n get-variable mode\n" +
	                 "ctrl-client gone 127.0.0.1 " + gone_port + "\n get-variable temp\n");
	const std::string prom = dir.file("hostwatch.prom");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-F", "none", "-P", prom}, {.cwd = dir.path()});

	/* Ping replies and the OpenVPN state line come in later cycles. */
	const std::string connected =
	    "hostwatch_openvpn_connected{server=\"" + vpn_addr + "\"} 1\n";
	std::string text;
	// Waits at most about 10 s (100 rounds of 100 ms). All three texts must be in the same
	// snapshot; when time runs out the last one is kept, and the checks below fail and print it.
	for (int i = 0; i < 100; i++) {
		text = read_file(prom);
		if (text.find("hostwatch_ping_ttl{") != std::string::npos &&
		    text.find(connected) != std::string::npos &&
		    text.find("198.51.100.7") != std::string::npos)
			break;
		std::this_thread::sleep_for(100ms);
	}
	// Entries with a fixed value hold the whole line, those with a varying value stop before it.
	// An entry of several lines also pins their order and that nothing stands between them, such
	// as lo with 1 directly followed by nosuch0 with 0.
	const std::string expected[] = {
	    "# TYPE hostwatch_load1 gauge\nhostwatch_load1 ",
	    "# TYPE hostwatch_memory_total_bytes gauge\nhostwatch_memory_total_bytes ",
	    "hostwatch_memory_available_bytes ",
	    "hostwatch_swap_total_bytes ",
	    "hostwatch_swap_free_bytes ",
	    "hostwatch_uptime_seconds ",
	    "# TYPE hostwatch_boot_time_seconds gauge\nhostwatch_boot_time_seconds ",
	    "hostwatch_netdev_present{device=\"lo\"} "
	    "1\nhostwatch_netdev_present{device=\"nosuch0\"} "
	    "0\n",
	    "hostwatch_netdev_carrier{device=\"lo\"} 1\n",
	    "hostwatch_netdev_mtu_bytes{device=\"lo\"} 65536\n",
	    "# TYPE hostwatch_netdev_receive_bytes_total "
	    "counter\nhostwatch_netdev_receive_bytes_total{device=\"lo\"} ",
	    "hostwatch_netdev_transmit_dropped_total{device=\"lo\"} 0\n",
	    "hostwatch_netdev_address_info{device=\"lo\",family=\"inet\",address=\"127.0.0.1\","
	    "prefixlen=\"8\"} 1\nhostwatch_netdev_address_info{device=\"lo\",family=\"inet6\","
	    "address=\"::1\",prefixlen=\"128\"} 1\n",
	    "hostwatch_netdev_up{device=\"lo\"} 1\n",
	    "hostwatch_netdev_running{device=\"lo\"} 1\n",
	    "hostwatch_netdev_info{device=\"lo\",hwaddr=\"00:00:00:00:00:00\",ip=\"127.0.0.1/8\"} "
	    "1\n",
	    "# TYPE hostwatch_ping_sent_total "
	    "counter\nhostwatch_ping_sent_total{host=\"127.0.0.1\"} ",
	    "hostwatch_ping_dropped_total{host=\"127.0.0.1\"} 0\n",
	    "hostwatch_ping_latency_seconds{host=\"127.0.0.1\"} ",
	    "hostwatch_ping_ttl{host=\"127.0.0.1\"} 64\n",
	    "hostwatch_ping_received_total{host=\"127.0.0.1\"} ",
	    "# TYPE hostwatch_ping_rtt_seconds histogram\n"
	    "hostwatch_ping_rtt_seconds_bucket{host=\"127.0.0.1\",le=\"0.0001\"} ",
	    "hostwatch_ping_rtt_seconds_bucket{host=\"127.0.0.1\",le=\"+Inf\"} ",
	    "hostwatch_ping_rtt_seconds_count{host=\"127.0.0.1\"} ",
	    connected,
	    "hostwatch_openvpn_tunnel_up{server=\"" + vpn_addr + "\"} 1\n",
	    "hostwatch_openvpn_info{server=\"" + vpn_addr +
	        "\",status=\"CONNECTED "
	        "(SUCCESS)\",tunnel=\"10.8.0.6\",remote=\"198.51.100.7:1194\"} "
	        "1\n",
	    "hostwatch_ctrl_up{client=\"gw1\"} 1\nhostwatch_ctrl_up{client=\"gone\"} 0\n",
	    "hostwatch_ctrl_value{client=\"gw1\",variable=\"temp\"} 21.5\n",
	    "hostwatch_ctrl_info{client=\"gw1\",variable=\"mode\",value=\"a\\\"b\\\\c\"} 1\n",
	    "hostwatch_file_readable{name=\"count\"} 1\nhostwatch_file_readable{name=\"odd\"} "
	    "1\nhostwatch_file_readable{name=\"missing\"} 0\nhostwatch_file_readable{name=\"dir\"} "
	    "0\n",
	    "hostwatch_file_value{name=\"count\"} 42\n",
	    "hostwatch_file_info{name=\"odd\",value=\"say \\\"hi\\\" C:\\\\dir \x1b[1m "
	    "caf\xef\xbf\xbd\"} "
	    "1\n",
	    "hostwatch_shellcmd_value{name=\"answer\"} 7\n",
	    "hostwatch_shellcmd_info{name=\"words\",value=\"two\\nlines\"} 1\n",
	    /* The refused connects of the client "gone" are its error lines. */
	    "# TYPE hostwatch_log_messages_total counter\n",
	    "hostwatch_log_messages_total{peer=\"" + vpn_addr + "\"} 0\n",
	    "hostwatch_log_messages_total{peer=\"127.0.0.1:" + ctrl_port + "\"} 0\n",
	    "hostwatch_log_messages_total{peer=\"127.0.0.1:" + gone_port + "\"} ",
	    "hostwatch_log_messages_total{peer=\"shellcmd answer\"} 0\n",
	    "# TYPE hostwatch_report_timestamp_seconds gauge\nhostwatch_report_timestamp_seconds ",
	    "hostwatch_report_duration_seconds ",
	};
	for (const std::string &line : expected)
		EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
	EXPECT_EQ(hw.out(), "");

	/* promtool exits 0 only when the file parses and passes its lint. */
	run_result lint = run_program({"/bin/sh", "-c", "promtool check metrics < " + prom});
	EXPECT_EQ(lint.status, 0) << lint.out << lint.err << text;

	// The collector reads only names ending in .prom, so the configuration and the probed files in
	// the same directory do not disturb it.
	textfile_exporter exporter(dir.path());
	const std::string served = exporter.wait_for("hostwatch_load1");
	// 0 means that the collector could read and parse the files.
	EXPECT_NE(served.find("node_textfile_scrape_error 0\n"), std::string::npos) << served;
	for (const char *line : {"hostwatch_netdev_up{device=\"lo\"} 1\n",
	                         "hostwatch_ctrl_value{client=\"gw1\",variable=\"temp\"} 21.5\n",
	                         "# TYPE hostwatch_ping_sent_total counter\n",
	                         "# TYPE hostwatch_ping_rtt_seconds histogram\n",
	                         "hostwatch_file_value{name=\"count\"} 42\n"})
		EXPECT_NE(served.find(line), std::string::npos) << line << "\nin:\n" << served;
}

/* Two monitors writing their files into one directory of the textfile collector tell their
 * samples apart by a constant label: the exporter serves both without a duplicate. */
TEST(Metrics, TwoInstancesShareATextfileDirectoryByTheirLabels)
{
	temp_dir dir;
	// Declared after `dir`, so the monitors are destroyed before the directory is. The pointers
	// let the vector grow without moving a child_process.
	std::vector<std::unique_ptr<child_process>> monitors;

	for (const char *instance : {"a", "b"}) {
		const std::string name = std::string("hw-") + instance;
		// Both monitors read the same file with the same content, so their samples differ in the
		// instance label alone.
		const std::string cfg = dir.write(
		    name + ".cfg", std::string("metrics-label instance ") + instance +
		                       "\nfile count " + dir.write("count", "42\n") + "\n");
		// Each has its own file, hw-a.prom and hw-b.prom; with a shared name each would replace
		// the other's samples.
		monitors.push_back(std::make_unique<child_process>(std::vector<std::string>{
		    HOSTWATCH_BIN, "-c", cfg, "-F", "none", "-P", dir.file(name + ".prom")}));
	}
	textfile_exporter exporter(dir.path());
	// Waits for the monitor started last; the same answer is then checked for both instances.
	const std::string served = exporter.wait_for("hostwatch_file_value{instance=\"b\"");

	EXPECT_NE(served.find("node_textfile_scrape_error 0\n"), std::string::npos) << served;
	for (const char *instance : {"a", "b"})
		EXPECT_NE(served.find(std::string("hostwatch_file_value{instance=\"") + instance +
		                      "\",name=\"count\"} 42\n"),
		          std::string::npos)
		    << instance << " in:\n"
		    << served;
	// Takes in what the exporter has printed so far, so that the check of its error output covers
	// it. "collected before" is part of the message for two samples with the same name and labels.
	exporter.process().drain();
	EXPECT_EQ(exporter.process().err().find("collected before"), std::string::npos)
	    << exporter.process().err();
}

} // namespace
