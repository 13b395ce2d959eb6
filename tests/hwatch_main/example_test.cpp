/* The shipped example configuration runs as it stands: one report with every probe it names. */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "netns.h"
#include "process.h"

namespace
{

/* The top-level lines of a report, in order. */
std::vector<std::string> top_level_nodes(const std::string &report)
{
	std::vector<std::string> nodes;
	size_t pos = 0;

	for (size_t end; (end = report.find('\n', pos)) != std::string::npos; pos = end + 1) {
		const std::string line = report.substr(pos, end - pos);
		if (line.starts_with("  ") && line[2] != ' ')
			nodes.push_back(line.substr(2));
	}
	return nodes;
}

TEST(Example, ConfigurationGivesAReportOfEveryProbe)
{
	/* A namespace with only lo: ping and netdev see a known device and nothing leaves it. */
	REQUIRE_NETNS();
	run_result r =
	    run_program(in_netns("", {HOSTWATCH_BIN, "-o", "-c", EXAMPLES_DIR "/hostwatch.cfg"}));

	ASSERT_TRUE(r.exited && r.status == 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(top_level_nodes(r.out),
	          (std::vector<std::string>{"sysinfo", "netdev", "ping", "file", "shellcmd"}));
	struct utsname uts;
	uname(&uts);
	const std::string expected[] = {
	    "    lo\n      hwaddr: 00:00:00:00:00:00\n      running: true\n      up: true\n"
	    "      ip: 127.0.0.1/8\n",
	    "    127.0.0.1\n      IP: 127.0.0.1\n      dropped: 0/0\n",
	    "\n    hostname: ",
	    std::string("\n    kernel: ") + uts.release + "\n",
	    "\n    rootfs: /",
	};
	for (const std::string &line : expected)
		EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

} // namespace
