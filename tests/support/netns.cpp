/* Test helper: private network namespaces made with unshare(1). */
#include "netns.h"

#include <unistd.h>

#include "process.h"

std::string netns_unavailable_reason()
{
	static const std::string reason = [] {
		if (geteuid() != 0)
			return std::string("not running as root");
		run_result r = run_program({"/usr/bin/unshare", "--net", "--", "/bin/true"}, 10s);
		if (!r.exited || r.status != 0)
			return "unshare --net failed: " + r.err;
		return std::string();
	}();
	return reason;
}

std::vector<std::string> in_netns(const std::string &setup, const std::vector<std::string> &argv)
{
	std::vector<std::string> cmd = {"/usr/bin/unshare",
	                                "--net",
	                                "--",
	                                "/bin/sh",
	                                "-ec",
	                                "ip link set lo up\n" + setup + "\nexec \"$@\"",
	                                "sh"};

	cmd.insert(cmd.end(), argv.begin(), argv.end());
	return cmd;
}
