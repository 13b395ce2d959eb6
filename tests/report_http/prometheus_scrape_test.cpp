/* End-to-end test of the metrics endpoint with its real consumer: a Prometheus server (Debian's
 * prometheus package) scrapes hostwatch -L every second, in a private network namespace; its
 * query API shows the target up, the hostwatch families of the exposition with the values of the
 * reports, and, once hostwatch has ended on SIGTERM, the target down and its samples gone. */
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

#include "http_client.h"
#include "monitor.h"
#include "netns.h"
#include "process.h"
#include "prometheus_server.h"
#include "tempdir.h"

namespace
{

constexpr uint16_t hostwatch_port = 9642;

/* The names of the samples of an exposition. */
std::set<std::string> sample_names(const std::string &exposition)
{
	static const std::regex sample("^([a-zA-Z_:][a-zA-Z0-9_:]*)[{ ]", std::regex::multiline);
	std::set<std::string> names;

	for (std::sregex_iterator it(exposition.begin(), exposition.end(), sample), end; it != end;
	     ++it)
		names.insert((*it)[1]);
	return names;
}

TEST(Prometheus, ScrapesTheEndpointAndSeesItGoDownOnSigterm)
{
	REQUIRE_NETNS();
	REQUIRE_PROGRAM(prometheus_bin, "prometheus");
	ASSERT_EQ(enter_private_netns(), "");

	temp_dir dir;
	dir.write("answer", "42\n");
	const std::string cfg =
	    dir.write("h.cfg", "file answer " + dir.file("answer") + "\nnetdev lo\n" +
	                           cycle_number_command(dir.file("counter")));
	child_process hw(
	    {HOSTWATCH_BIN, "-c", cfg, "-L", "127.0.0.1:" + std::to_string(hostwatch_port)});
	prometheus_server prometheus(dir, "hostwatch",
	                             "127.0.0.1:" + std::to_string(hostwatch_port));

	ASSERT_TRUE(prometheus.wait_ready()) << prometheus.process().err();
	ASSERT_EQ(prometheus.query_until("up{job=\"hostwatch\"}", {"1"}, 15s),
	          std::vector<std::string>{"1"})
	    << prometheus.process().err();

	/* The values of the reports. */
	EXPECT_EQ(prometheus.query("hostwatch_file_value{name=\"answer\"}"),
	          std::vector<std::string>{"42"});
	EXPECT_EQ(prometheus.query("hostwatch_netdev_up{device=\"lo\"}"),
	          std::vector<std::string>{"1"});
	const std::vector<std::string> cycle =
	    prometheus.query("hostwatch_shellcmd_value{name=\"n\"}");
	hw.drain();
	const std::vector<int> reported = cycle_numbers(hw.out());
	ASSERT_EQ(cycle.size(), 1u);
	EXPECT_NE(std::find(reported.begin(), reported.end(), std::stoi(cycle[0])), reported.end())
	    << cycle[0] << " is no cycle number of the reports:\n"
	    << hw.out();
	/* Every family of the exposition, and only those. */
	std::set<std::string> stored;
	prometheus.query("{__name__=~\"hostwatch_.+\"}", &stored);
	EXPECT_EQ(stored, sample_names(http_get(hostwatch_port, "/metrics").body));

	hw.signal(SIGTERM);
	const run_result ended = hw.wait(5s);
	EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << ended.err;
	EXPECT_EQ(prometheus.query_until("up{job=\"hostwatch\"}", {"0"}, 10s),
	          std::vector<std::string>{"0"});
	EXPECT_EQ(prometheus.query("hostwatch_file_value"), std::vector<std::string>{});
}

} // namespace
