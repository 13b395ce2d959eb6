/* End-to-end tests of the metrics endpoint: hostwatch with -L in a private network namespace
 * (its port is the test's alone) serves the bytes of its -P file, answers requests one after
 * another on a connection, and keeps its limits against silent, dripping and flooding clients
 * while its reports go on. */
#include <atomic>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "monitor.h"
#include "netns.h"
#include "process.h"
#include "tempdir.h"

namespace
{

using steady = std::chrono::steady_clock;

constexpr uint16_t port = 9642;
const std::string listen_at = "127.0.0.1:" + std::to_string(port);
const std::string last_family = "# TYPE hostwatch_report_duration_seconds gauge\n";

/* Connections waiting in the accept queue of the socket listening on TCP `port` (IPv4), as the
 * kernel shows them; -1 when no socket listens there. */
int accept_queue(uint16_t listening)
{
	std::ifstream tcp("/proc/net/tcp");
	std::string line;
	char local[16];

	snprintf(local, sizeof(local), ":%04X", listening);
	while (std::getline(tcp, line)) {
		std::istringstream fields(line);
		std::string slot, address, remote, state, queues;

		if (fields >> slot >> address >> remote >> state >> queues && state == "0A" &&
		    address.ends_with(local))
			return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
	}
	return -1;
}

/* Waits until the monitor has accepted every connection made to it. */
bool all_accepted(std::chrono::milliseconds timeout = 5s)
{
	const auto deadline = steady::now() + timeout;

	while (accept_queue(port) != 0) {
		if (steady::now() > deadline)
			return false;
		usleep(10000);
	}
	return true;
}

/* True when the peer has ended `fd` by now (end of file or a reset), without waiting. */
bool ended_now(int fd)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	char c;

	return poll(&pfd, 1, 0) == 1 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

/* hostwatch with -L on the loopback of a namespace of the test's own, its reports carrying the
 * number of their cycle, started once the namespace is entered. */
class endpoint_test : public testing::Test
{
      protected:
	void SetUp() override
	{
		REQUIRE_NETNS();
		ASSERT_EQ(enter_private_netns(), "");
	}

	/* Starts the monitor with `args` after its configuration and waits for its first report. */
	child_process &start(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {HOSTWATCH_BIN, "-c", cfg_};
		argv.insert(argv.end(), args.begin(), args.end());
		hw_ = std::make_unique<child_process>(argv);
		return *hw_;
	}

	unsigned reports() const { return count_of(hw_->out(), "root\n"); }

	temp_dir dir_;
	const std::string prom_ = dir_.file("hostwatch.prom");
	const std::string cfg_ =
	    dir_.write("h.cfg", "no sysinfo\n" + cycle_number_command(dir_.file("counter")));
	std::unique_ptr<child_process> hw_;
};

TEST_F(endpoint_test, ServesTheBytesOfTheMetricsFileOfTheSameCycle)
{
	start({"-F", "none", "-P", prom_, "-L", listen_at});
	ASSERT_NE(wait_file(prom_, last_family).find(last_family), std::string::npos);

	/* A file read before and after the scrape that did not change is the scrape's cycle. */
	bool compared = false;
	for (int i = 0; i < 20 && !compared; i++) {
		const std::string before = read_file(prom_);
		const http_response r = http_get(port, "/metrics");
		compared = read_file(prom_) == before;
		if (!compared)
			continue;
		EXPECT_EQ(r.status, 200) << r.head;
		EXPECT_EQ(http_field(r.head, "Content-Type"),
		          "text/plain; version=0.0.4; charset=utf-8");
		EXPECT_EQ(r.body, before);
	}
	EXPECT_TRUE(compared);
	EXPECT_NE(http_get(port, "/metrics").body.find("hostwatch_shellcmd_value{name=\"n\"} "),
	          std::string::npos);
	EXPECT_EQ(hw_->err(), "");
}

/* Requests one after another on a connection, two of them sent at once: each gets its reply, a
 * reply to HEAD has no body, and the connection ends when the client asks. */
TEST_F(endpoint_test, AnswersRequestsInTurnOnOneConnection)
{
	start({"-L", listen_at});
	ASSERT_GE(count_of(hw_->wait_stdout("root\n"), "root\n"), 1u) << "the monitor reports";
	const unique_fd fd = tcp_connect("127.0.0.1", port);
	std::string pending;

	ASSERT_TRUE(write_all(fd.get(), "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"
	                                "HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
	const http_response got = http_read_response(fd.get(), pending, false, 2s);
	EXPECT_EQ(got.status, 200);
	EXPECT_NE(got.body.find(last_family), std::string::npos) << got.body;
	const http_response head = http_read_response(fd.get(), pending, true, 2s);
	EXPECT_EQ(head.status, 200);
	EXPECT_EQ(head.body, "");

	const struct {
		std::string request;
		int status;
	} turns[] = {
	    {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 404},
	    {"PUT /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405},
	    {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200},
	};
	for (const auto &t : turns) {
		ASSERT_TRUE(write_all(fd.get(), t.request));
		const http_response r = http_read_response(fd.get(), pending, false, 2s);
		EXPECT_EQ(r.status, t.status) << t.request;
		if (t.status == 405) {
			EXPECT_EQ(http_field(r.head, "Allow"), "GET, HEAD");
		}
	}
	EXPECT_EQ(pending, "");
	EXPECT_FALSE(ended_now(fd.get()));

	ASSERT_TRUE(write_all(fd.get(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
	EXPECT_EQ(http_read_response(fd.get(), pending, false, 2s).status, 200);
	EXPECT_TRUE(peer_closes_within(fd.get(), 1s));
}

TEST_F(endpoint_test, AMalformedRequestGets400AndTheEnd)
{
	start({"-L", listen_at});
	ASSERT_GE(count_of(hw_->wait_stdout("root\n"), "root\n"), 1u) << "the monitor reports";

	for (const std::string request : {"GARBAGE\r\n\r\n", "GET /metrics HTTP/1.1\r\n\r\n",
	                                  "GET /metrics HTTP/1.1\r\nHost : h\r\n\r\n"}) {
		const unique_fd fd = tcp_connect("127.0.0.1", port);
		std::string pending;

		ASSERT_TRUE(write_all(fd.get(), request));
		const http_response r = http_read_response(fd.get(), pending, false, 2s);
		EXPECT_EQ(r.status, 400) << request;
		EXPECT_EQ(http_field(r.head, "Connection"), "close");
		EXPECT_TRUE(peer_closes_within(fd.get(), 1s)) << request;
	}
}

TEST_F(endpoint_test, ListensOnIPv6AndOnEveryAddress)
{
	start({"-F", "none", "-L", "[::1]:" + std::to_string(port)});
	http_response r;
	for (int i = 0; i < 50 && r.status == 0; i++, usleep(100000))
		r = http_get(port, "/metrics", 2s, "::1");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(tcp_connect("127.0.0.1", port).get(), -1);
	hw_.reset();

	/* [::] is every address, the IPv4 ones included. */
	start({"-F", "none", "-L", "[::]:" + std::to_string(port)});
	r = {};
	for (int i = 0; i < 50 && r.status == 0; i++, usleep(100000))
		r = http_get(port, "/metrics", 2s, "::1");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(http_get(port, "/metrics", 2s, "127.0.0.1").status, 200);
}

/* Waves of 64 clients that connect and send nothing and of 64 that send a header of 1 MB, for
 * four seconds, hold off neither the reports nor the scrape of a client that asks properly: it
 * gets its answer within a second each time. Of the last silent ones at most 16 keep a
 * connection; every flooding one is ended. */
TEST_F(endpoint_test, SilentAndFloodingClientsHoldNeitherReportsNorAScrape)
{
	start({"-L", listen_at});
	ASSERT_GE(count_of(hw_->wait_stdout("root\n"), "root\n"), 1u) << "the monitor reports";
	std::atomic<bool> stop = false;
	std::atomic<int> floods = 0, floods_ended = 0;

	std::vector<unique_fd> silent;
	std::thread silence([&] {
		while (!stop) {
			std::vector<unique_fd> wave;
			for (int i = 0; i < 64; i++)
				wave.push_back(tcp_connect("127.0.0.1", port));
			silent = std::move(wave);
			usleep(500000);
		}
	});
	std::thread flood([&] {
		const std::string start = "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Big: ";
		const std::string chunk(64 * 1024, 'a');
		while (!stop) {
			std::vector<std::thread> wave;
			for (int i = 0; i < 64; i++) {
				wave.emplace_back([&] {
					const unique_fd fd = tcp_connect("127.0.0.1", port);
					bool sent = write_all(fd.get(), start);
					for (int c = 0; c < 16 && sent; c++)
						sent = write_all(fd.get(), chunk);
					/* The monitor ends it, with or without its 431. */
					floods_ended += !sent || peer_closes_within(fd.get(), 12s);
				});
			}
			for (std::thread &t : wave)
				t.join();
			floods += 64;
		}
	});

	const unsigned reports_before = reports();
	const auto window = steady::now();
	std::vector<double> answers;
	while (steady::now() - window < 4s) {
		const auto asked = steady::now();
		const http_response r = http_get(port, "/metrics", 1s);
		answers.push_back(std::chrono::duration<double>(steady::now() - asked).count());
		EXPECT_EQ(r.status, 200) << "scrape " << answers.size();
		EXPECT_NE(r.body.find(last_family), std::string::npos)
		    << "scrape " << answers.size();
		usleep(200000);
	}
	hw_->drain();
	const unsigned reports_in_window = reports() - reports_before;
	stop = true;
	flood.join();
	silence.join();

	EXPECT_GE(answers.size(), 10u);
	for (double seconds : answers)
		EXPECT_LT(seconds, 1.0);
	EXPECT_GE(reports_in_window, 3u) << hw_->out();
	EXPECT_GE(floods, 64);
	EXPECT_EQ(floods_ended, floods);
	ASSERT_TRUE(all_accepted());
	unsigned still_open = 0;
	for (const unique_fd &fd : silent)
		still_open += !ended_now(fd.get());
	EXPECT_LE(still_open, 16u);
	EXPECT_EQ(hw_->err(), "");
}

/* With every slot taken, a new connection ends the one that has waited longest for its request,
 * and only that one. */
TEST_F(endpoint_test, ANewConnectionEndsTheOneWaitingLongest)
{
	start({"-L", listen_at});
	ASSERT_GE(count_of(hw_->wait_stdout("root\n"), "root\n"), 1u) << "the monitor reports";

	std::vector<unique_fd> waiting;
	for (int i = 0; i < 16; i++) {
		waiting.push_back(tcp_connect("127.0.0.1", port));
		ASSERT_TRUE(all_accepted());
	}
	/* The first has sent part of a request, which does not make it any younger. */
	ASSERT_TRUE(write_all(waiting[0].get(), "GET /metr"));
	for (const unique_fd &fd : waiting)
		EXPECT_FALSE(ended_now(fd.get()));

	const unique_fd newcomer = tcp_connect("127.0.0.1", port);
	EXPECT_TRUE(peer_closes_within(waiting[0].get(), 2s));
	for (size_t i = 1; i < waiting.size(); i++)
		EXPECT_FALSE(ended_now(waiting[i].get())) << i;

	/* A scrape takes the next slot and is answered. */
	EXPECT_EQ(http_get(port, "/metrics", 1s).status, 200);
	EXPECT_TRUE(peer_closes_within(waiting[1].get(), 2s));
	for (size_t i = 2; i < waiting.size(); i++)
		EXPECT_FALSE(ended_now(waiting[i].get())) << i;
	EXPECT_FALSE(ended_now(newcomer.get()));
}

/* The time for a request head runs from the accept, however the client sends it: a client that
 * sends a byte every half second, one that sends nothing, and one idle after a reply lose their
 * connections ten seconds after it began. */
TEST_F(endpoint_test, AHeadMustBeWholeTenSecondsAfterTheAccept)
{
	start({"-L", listen_at});
	ASSERT_GE(count_of(hw_->wait_stdout("root\n"), "root\n"), 1u) << "the monitor reports";

	const auto began = steady::now();
	const unique_fd drip = tcp_connect("127.0.0.1", port);
	const unique_fd silent = tcp_connect("127.0.0.1", port);
	const unique_fd idle = tcp_connect("127.0.0.1", port);
	std::string pending;
	ASSERT_TRUE(write_all(idle.get(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
	ASSERT_EQ(http_read_response(idle.get(), pending, false, 2s).status, 200);
	const auto replied = steady::now();

	const std::string request =
	    "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
	std::optional<double> drip_ended, silent_ended, idle_ended;
	auto seconds_since = [](steady::time_point t) {
		return std::chrono::duration<double>(steady::now() - t).count();
	};
	for (size_t sent = 0;
	     steady::now() - began < 14s && !(drip_ended && silent_ended && idle_ended); sent++) {
		if (!drip_ended && (send(drip.get(), &request[sent], 1, MSG_NOSIGNAL) != 1 ||
		                    ended_now(drip.get())))
			drip_ended = seconds_since(began);
		if (!silent_ended && ended_now(silent.get()))
			silent_ended = seconds_since(began);
		if (!idle_ended && ended_now(idle.get()))
			idle_ended = seconds_since(replied);
		usleep(500000);
	}
	ASSERT_TRUE(drip_ended && silent_ended && idle_ended);
	for (const double ended : {*drip_ended, *silent_ended, *idle_ended}) {
		EXPECT_GE(ended, 9.5);
		EXPECT_LT(ended, 11.0);
	}
}

} // namespace
