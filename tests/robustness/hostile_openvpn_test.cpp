/* End-to-end tests of the monitor against hostile OpenVPN management interfaces: binary data,
 * very long lines, silence, a close after every request. A report comes every one to two
 * seconds, the failures are named on stderr, and a real state line is reported once the
 * interface behaves. */
#include <atomic>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgmt_peer.h"
#include "process.h"
#include "report_rhythm.h"
#include "tempdir.h"

namespace
{

/* `size` bytes from a fixed-seed generator, NUL bytes and line ends included, after `first`. */
std::string binary(unsigned seed, size_t size, char first)
{
	std::mt19937 gen(seed);
	std::string bytes(1, first);

	while (bytes.size() < size)
		bytes.push_back(static_cast<char>(gen() & 0xff));
	return bytes;
}

const std::string good_line = "17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194,,\r\nEND\r\n";

struct hostile_openvpn_case {
	const char *name;
	std::vector<std::vector<std::string>> script; /* pieces per connection (mgmt_peer.h) */
	const char *error;   /* pattern of every stderr line after "OpenVPN [HOST:PORT]: " */
	unsigned min_errors; /* stderr lines at least */
	unsigned max_errors; /* and at most */
};

const char too_long[] = R"(received message too long \(\d+ >= 127\), truncating\.\.\.)";

const hostile_openvpn_case cases[] = {
    /* Pieces that begin with a digit reach the field parser. */
    {"BinaryData", {{binary(1, 3000, '7'), binary(2, 3000, '\0'), good_line}}, too_long, 2, 100},
    /* 100 KB without a line end, then 100 KB of digits: every receive of it is parsed, and
     * the warnings beyond the first burst are counted, not written. */
    {"VeryLongLines",
     {{"17,CONNECTED," + std::string(100000, 'A'), std::string(100000, '9'), good_line}},
     too_long,
     10,
     1000},
    /* A state answer that tries to write log lines of its own (a line in another client's
     * name, a carriage return and a terminal sequence, a journal priority prefix): only the
     * warning about its length is written. */
    {"ForgedLines",
     {{padded_to("17,CONNECTED,SUCCESS,10.8.0.6,198.51.100.7,1194\nOpenVPN [10.9.9.9:7505]: "
                 "forged\r\x1b[2J\n<0>boom\xff\r\n",
                 300),
       good_line}},
     too_long,
     1,
     1},
    /* Reads every request and answers none. */
    {"Nothing", {{"", "", "", good_line}}, "", 0, 0},
    /* Each end of the stream is an empty receive; the client reconnects after 5 s. */
    {"ClosesAfterEveryRequest",
     {{}, {}, {good_line}},
     R"(received message is empty, ignoring\.\.\.)",
     2,
     2},
};

void PrintTo(const hostile_openvpn_case &c, std::ostream *os)
{
	*os << c.name;
}

class hostile_openvpn : public testing::TestWithParam<hostile_openvpn_case>
{
};

TEST_P(hostile_openvpn, ReportsKeepComingAndARealStateComesBack)
{
	const hostile_openvpn_case &c = GetParam();
	loopback_server server;
	ASSERT_TRUE(server.listen());
	const std::string a = "127.0.0.1:" + std::to_string(server.port);
	scripted_peer peer(server, c.script);
	temp_dir dir;
	child_process hw(
	    {HOSTWATCH_BIN, "-c",
	     write_config(dir, "openvpn 127.0.0.1 " + std::to_string(server.port) + "\n")});
	const std::string good = openvpn_report(
	    {client_report(a, "CONNECTED (SUCCESS)", "10.8.0.6", "198.51.100.7:1194")});

	/* Two reports of the real state show that it stays. */
	follow_reports(hw, 25, [&](const std::string &out) { return count_of(out, good) >= 2; });
	EXPECT_GE(count_of(hw.out(), good), 2u) << hw.out();
	for (const char ch : hw.out())
		ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f))
		    << "unprintable byte " << (int)(unsigned char)ch << " in\n"
		    << hw.out();

	hw.drain(100ms);
	const std::regex line("OpenVPN \\[" + a + "\\]: " + c.error + "\n");
	const std::regex suppressed("(\\d+) messages from " + a + " suppressed\n");
	const std::string &err = hw.err();
	/* Warnings written, and those counted in a summary line. */
	unsigned lines = 0;
	for (size_t at = 0, end; at < err.size(); at = end) {
		end = err.find('\n', at);
		end = end == std::string::npos ? err.size() : end + 1;
		const std::string text = err.substr(at, end - at);
		std::smatch summary;
		if (std::regex_match(text, summary, suppressed)) {
			lines += std::stoul(summary[1]);
			continue;
		}
		ASSERT_TRUE(std::regex_match(text, line)) << text;
		lines++;
	}
	EXPECT_GE(lines, c.min_errors) << err;
	EXPECT_LE(lines, c.max_errors) << err;
}

INSTANTIATE_TEST_SUITE_P(peers, hostile_openvpn, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<hostile_openvpn_case> &info) {
	                         return std::string(info.param.name);
                         });

/* What a flooding peer writes on standard error at most: the first burst of warnings and a
 * summary line. */
constexpr size_t FLOOD_STDERR_BOUND = 2048;

TEST(hostile_openvpn_peers, EndlessLineFloodsNeitherTheLogNorHoldsTheReports)
{
	loopback_server server;
	ASSERT_TRUE(server.listen());
	const std::string a = "127.0.0.1:" + std::to_string(server.port);
	std::atomic<bool> stop{false};
	/* A state line that never ends, on every connection, as fast as the client reads it. */
	std::thread flood([&] {
		const std::string chunk(65536, 'A');
		while (!stop) {
			unique_fd conn = server.accept_within(100ms);
			if (conn.get() < 0)
				continue;
			write_all(conn.get(), "17,CONNECTED,");
			while (!stop && write_all(conn.get(), chunk)) {
			}
		}
	});
	temp_dir dir;
	child_process hw(
	    {HOSTWATCH_BIN, "-c",
	     write_config(dir, "openvpn 127.0.0.1 " + std::to_string(server.port) + "\n")});
	const std::string summary = " messages from " + a + " suppressed\n";

	/* The summary comes once the flood has gone on for ten seconds. */
	const unsigned begun = follow_reports(hw, 14, [&](const std::string &) {
		return hw.drain(), count_of(hw.err(), summary) > 0;
	});
	stop = true;
	flood.join();
	EXPECT_GE(begun, 4u);
	for (const std::string &r : complete_reports(hw.out()))
		EXPECT_EQ(r.rfind("root\n  OpenVPN\n    " + a + "\n", 0), 0u) << r;
	EXPECT_EQ(count_of(hw.err(), "OpenVPN [" + a + "]: received message too long ("), 10u)
	    << hw.err();
	EXPECT_EQ(count_of(hw.err(), summary), 1u) << hw.err();
	EXPECT_EQ(count_of(hw.err(), "\n"), 11u) << hw.err();
	EXPECT_LE(hw.err().size(), FLOOD_STDERR_BOUND) << hw.err();
}

} // namespace
