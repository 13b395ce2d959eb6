/* End-to-end test of the OpenVPN probe against a real OpenVPN daemon that runs without a tunnel
 * device or a peer, its management interface on 127.0.0.1. */
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mgmt_peer.h"
#include "process.h"
#include "tempdir.h"

namespace
{

const char openvpn_bin[] = "/usr/sbin/openvpn";

/* The status text of a state line: its state name, and the description in parentheses. Empty
 * fields do not count. */
std::string status_of(const std::string &line)
{
	std::vector<std::string> fields;
	size_t start = 0;

	while (start <= line.size()) {
		size_t comma = line.find(',', start);
		if (comma == std::string::npos)
			comma = line.size();
		if (comma > start)
			fields.push_back(line.substr(start, comma - start));
		start = comma + 1;
	}
	if (fields.size() < 2)
		return "";
	return fields.size() > 2 ? fields[1] + " (" + fields[2] + ")" : fields[1];
}

TEST(openvpn_daemon, ReportsTheStateTheDaemonAnswers)
{
	ASSERT_EQ(access(openvpn_bin, X_OK), 0) << "the openvpn package is not installed";
	uint16_t port;
	{
		loopback_server free_port;
		port = free_port.port;
	}
	child_process daemon({openvpn_bin, "--dev", "null", "--proto", "udp", "--local",
	                      "127.0.0.1", "--lport", "0", "--management", "127.0.0.1",
	                      std::to_string(port), "--verb", "0"});

	/* Ask the daemon itself; it serves one management client at a time, so hang up after. */
	std::string answer;
	{
		unique_fd mgmt = connect_within(port, 10s);
		ASSERT_GE(mgmt.get(), 0) << "no management interface: " << daemon.err();
		ASSERT_TRUE(write_all(mgmt.get(), "state\n"));
		while (answer.find("END\r\n") == std::string::npos &&
		       read_some(mgmt.get(), answer, 5s))
			;
	}
	size_t line_start = 0;
	while (line_start < answer.size() &&
	       !isdigit(static_cast<unsigned char>(answer[line_start])))
		line_start = answer.find("\r\n", line_start) + 2;
	ASSERT_LT(line_start, answer.size()) << "no state line in: " << answer;
	const std::string line =
	    answer.substr(line_start, answer.find("\r\n", line_start) - line_start);
	const std::string status = status_of(line);
	ASSERT_FALSE(status.empty()) << line;

	temp_dir dir;
	child_process hw({HOSTWATCH_BIN, "-c",
	                  write_config(dir, "openvpn 127.0.0.1 " + std::to_string(port) + "\n")});
	const std::string leaf = "      status: " + status + "\n";
	EXPECT_NE(hw.wait_stdout(leaf).find(leaf), std::string::npos)
	    << "the daemon answered " << line << "\n"
	    << hw.out();
	EXPECT_EQ(hw.err(), "");
}

} // namespace
