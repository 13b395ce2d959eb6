/* Test helper: a Prometheus server and node_exporter's textfile collector, started for a test. */
#include "prometheus_server.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "http_client.h"
#include "tempdir.h"

namespace
{

using steady = std::chrono::steady_clock;

// The listen flag and the requests made by prometheus_server share this port, so they can only
// change together.
constexpr uint16_t prometheus_port = 9090;

// Escapes each byte on its own for use in a query string: "a + b" becomes "a%20%2B%20b". Left
// bare, a plus sign would be read as a space.
std::string url_encoded(const std::string &text)
{
	std::string out;
	char buf[4];

	// As unsigned, a byte above 0x7F is a valid argument to isalnum and prints as just two hex
	// digits, which is what buf has room for.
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

std::vector<std::string> prometheus_argv(const temp_dir &dir, const std::string &job,
                                         const std::string &target)
{
	// The job name is written unquoted and must be a plain YAML scalar; the target stands in
	// single quotes, so it may hold a colon but no single quote. Prometheus refuses a scrape
	// timeout longer than the interval.
	const std::string cfg = dir.write("prometheus.yml", "global:\n"
	                                                    "  scrape_interval: 1s\n"
	                                                    "  scrape_timeout: 1s\n"
	                                                    "scrape_configs:\n"
	                                                    "  - job_name: " +
	                                                        job +
	                                                        "\n"
	                                                        "    static_configs:\n"
	                                                        "      - targets: ['" +
	                                                        target + "']\n");
	return {prometheus_bin, "--config.file=" + cfg, "--storage.tsdb.path=" + dir.file("data"),
	        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)};
}

uint16_t free_port()
{
	loopback_server free;
	return free.port;
}

} // namespace

// Does not wait for the server to answer: call wait_ready before the first query.
prometheus_server::prometheus_server(const temp_dir &dir, const std::string &job,
                                     const std::string &target)
    : server_(prometheus_argv(dir, job, target))
{
}

prometheus_server::~prometheus_server()
{
	server_.signal(SIGTERM);
	const run_result ended = server_.wait(20s);
	EXPECT_TRUE(ended.exited) << "prometheus did not end on SIGTERM: " << ended.err;
}

bool prometheus_server::wait_ready(std::chrono::milliseconds timeout)
{
	// The deadline is checked before each try, so a zero timeout sends no request, and a try begun
	// just in time may end after it.
	for (const auto deadline = steady::now() + timeout; steady::now() < deadline;
	     std::this_thread::sleep_for(200ms)) {
		if (http_get(prometheus_port, "/-/ready", 2s).status == 200)
			return true;
	}
	return false;
}

std::vector<std::string> prometheus_server::query(const std::string &expr,
                                                  std::set<std::string> *names)
{
	http_response r;
	std::vector<std::string> values = query_once(expr, names, &r);

	EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
	return values;
}

std::vector<std::string> prometheus_server::query_once(const std::string &expr,
                                                       std::set<std::string> *names,
                                                       http_response *r)
{
	// Skips the timestamp and captures the quoted sample: "value":[1700.5,"42"] gives 42. A body
	// without such a pair, as for an empty result, gives no values.
	static const std::regex value("\"value\":\\[[^,\\]]+,\"([^\"]*)\"\\]");
	static const std::regex name("\"__name__\":\"([^\"]+)\"");
	std::vector<std::string> values;

	*r = http_get(prometheus_port, "/api/v1/query?query=" + url_encoded(expr), 5s, "127.0.0.1",
	              "HTTP/1.0");
	for (std::sregex_iterator it(r->body.begin(), r->body.end(), value), end; it != end; ++it)
		values.push_back((*it)[1]);
	// A null `names` ends the loop at once. Series whose name the expression dropped, as a sum
	// does, add nothing.
	for (std::sregex_iterator it(r->body.begin(), r->body.end(), name), end; names && it != end;
	     ++it)
		names->insert((*it)[1]);
	return values;
}

// The first query comes before any look at the clock, so even a zero timeout asks once. `done`
// sees only the values of a response with status 200.
std::vector<std::string>
prometheus_server::query_until(const std::string &expr,
                               const std::function<bool(const std::vector<std::string> &)> &done,
                               std::chrono::milliseconds timeout)
{
	const auto deadline = steady::now() + timeout;
	http_response r;
	std::vector<std::string> got = query_once(expr, nullptr, &r);

	/* A server just started, on a loaded machine, may not answer a query in time: the next
	 * one counts. */
	while ((r.status != 200 || !done(got)) && steady::now() < deadline) {
		std::this_thread::sleep_for(200ms);
		got = query_once(expr, nullptr, &r);
	}
	// `r` and `got` come from the same last query, so earlier failures are forgotten.
	EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
	return got;
}

// Compares order and spelling too: "1" and "1.0" differ, as do the same values in another order.
std::vector<std::string> prometheus_server::query_until(const std::string &expr,
                                                        const std::vector<std::string> &want,
                                                        std::chrono::milliseconds timeout)
{
	return query_until(
	    expr, [&want](const std::vector<std::string> &got) { return got == want; }, timeout);
}

// port_ must stay declared before exporter_, whose arguments use it. The textfile collector has to
// be named because the flag before it turns off the default ones.
textfile_exporter::textfile_exporter(const std::string &dir)
    : port_(free_port()),
      exporter_({node_exporter_bin, "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + dir,
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)})
{
}

std::string textfile_exporter::wait_for(const std::string &text)
{
	std::string served;
	// 100 rounds with a 100 ms pause make the 10 s; the time the requests take comes on top.
	for (int i = 0; i < 100 && served.find(text) == std::string::npos; i++) {
		std::this_thread::sleep_for(100ms);
		served = http_get(port_, "/metrics", 5s, "127.0.0.1", "HTTP/1.0").body;
	}
	return served;
}
