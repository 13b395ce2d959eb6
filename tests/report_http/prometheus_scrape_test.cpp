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
#include "tempdir.h"

namespace
{

using steady = std::chrono::steady_clock;

constexpr uint16_t hostwatch_port = 9642;
constexpr uint16_t prometheus_port = 9090;
const char prometheus_bin[] = "/usr/bin/prometheus";

std::string url_encoded(const std::string &text)
{
	std::string out;
	char buf[4];

	for (const unsigned char c : text) {
		if (isalnum(c) || strchr("-_.~", c)) {
			out.push_back((char)c);
		} else {
			snprintf(buf, sizeof(buf), "%%%02X", c);
			out.append(buf);
		}
	}
	return out;
}

/* What the query API gives for an instant query of `expr`: each series' value, in the API's
 * order, with the metric names of the series in `names`. */
std::vector<std::string> query(const std::string &expr, std::set<std::string> *names = nullptr)
{
	static const std::regex value("\"value\":\\[[^,\\]]+,\"([^\"]*)\"\\]");
	static const std::regex name("\"__name__\":\"([^\"]+)\"");
	const http_response r =
	    http_get(prometheus_port, "/api/v1/query?query=" + url_encoded(expr), 5s, "127.0.0.1",
	             "HTTP/1.0");
	std::vector<std::string> values;

	EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
	for (std::sregex_iterator it(r.body.begin(), r.body.end(), value), end; it != end; ++it)
		values.push_back((*it)[1]);
	for (std::sregex_iterator it(r.body.begin(), r.body.end(), name), end; names && it != end;
	     ++it)
		names->insert((*it)[1]);
	return values;
}

/* Queries `expr` until it gives exactly `want` or `timeout` has passed; what it gave last. */
std::vector<std::string> query_until(const std::string &expr, const std::vector<std::string> &want,
                                     std::chrono::milliseconds timeout)
{
	const auto deadline = steady::now() + timeout;
	std::vector<std::string> got = query(expr);

	while (got != want && steady::now() < deadline) {
		usleep(200000);
		got = query(expr);
	}
	return got;
}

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
	if (access(prometheus_bin, X_OK) != 0) {
		if (getenv("HOSTWATCH_REQUIRE_PRIVILEGED"))
			FAIL() << "prometheus not found (Debian package prometheus)";
		GTEST_SKIP() << "prometheus not found (Debian package prometheus)";
	}
	ASSERT_EQ(enter_private_netns(), "");

	temp_dir dir;
	dir.write("answer", "42\n");
	const std::string cfg =
	    dir.write("h.cfg", "file answer " + dir.file("answer") + "\nnetdev lo\n" +
	                           cycle_number_command(dir.file("counter")));
	child_process hw(
	    {HOSTWATCH_BIN, "-c", cfg, "-L", "127.0.0.1:" + std::to_string(hostwatch_port)});
	const std::string prometheus_cfg =
	    dir.write("prometheus.yml", "global:\n"
	                                "  scrape_interval: 1s\n"
	                                "  scrape_timeout: 1s\n"
	                                "scrape_configs:\n"
	                                "  - job_name: hostwatch\n"
	                                "    static_configs:\n"
	                                "      - targets: ['127.0.0.1:" +
	                                    std::to_string(hostwatch_port) + "']\n");
	child_process prometheus(
	    {prometheus_bin, "--config.file=" + prometheus_cfg,
	     "--storage.tsdb.path=" + dir.file("data"),
	     "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});

	int ready = 0;
	for (const auto deadline = steady::now() + 30s; ready != 200 && steady::now() < deadline;
	     usleep(200000))
		ready = http_get(prometheus_port, "/-/ready", 2s).status;
	ASSERT_EQ(ready, 200) << prometheus.err();
	ASSERT_EQ(query_until("up{job=\"hostwatch\"}", {"1"}, 15s), std::vector<std::string>{"1"})
	    << prometheus.err();

	/* The values of the reports. */
	EXPECT_EQ(query("hostwatch_file_value{name=\"answer\"}"), std::vector<std::string>{"42"});
	EXPECT_EQ(query("hostwatch_netdev_up{device=\"lo\"}"), std::vector<std::string>{"1"});
	const std::vector<std::string> cycle = query("hostwatch_shellcmd_value{name=\"n\"}");
	hw.drain();
	const std::vector<int> reported = cycle_numbers(hw.out());
	ASSERT_EQ(cycle.size(), 1u);
	EXPECT_NE(std::find(reported.begin(), reported.end(), std::stoi(cycle[0])), reported.end())
	    << cycle[0] << " is no cycle number of the reports:\n"
	    << hw.out();
	/* Every family of the exposition, and only those. */
	std::set<std::string> stored;
	query("{__name__=~\"hostwatch_.+\"}", &stored);
	EXPECT_EQ(stored, sample_names(http_get(hostwatch_port, "/metrics").body));

	hw.signal(SIGTERM);
	const run_result ended = hw.wait(5s);
	EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << ended.err;
	EXPECT_EQ(query_until("up{job=\"hostwatch\"}", {"0"}, 10s), std::vector<std::string>{"0"});
	EXPECT_EQ(query("hostwatch_file_value"), std::vector<std::string>{});

	prometheus.signal(SIGTERM);
	EXPECT_TRUE(prometheus.wait(20s).exited) << prometheus.err();
}

} // namespace
