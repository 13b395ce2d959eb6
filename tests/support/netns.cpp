/* Test helper: private network namespaces, made with unshare(1) for a child or unshare(2) for
 * the test process itself. */
#include "netns.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"

std::string netns_unavailable_reason()
{
	// The static initialiser runs the check on the first call only, so later calls return the kept
	// answer without starting another process.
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
	// The last word, "sh", becomes $0 of the script, so the words of `argv` appended after it are
	// "$@" and reach exec unsplit: an argument "a b" stays one argument.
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

std::string enter_private_netns()
{
	if (unshare(CLONE_NEWNET) < 0)
		return std::string("unshare: ") + strerror(errno);
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq ifr = {};
	strcpy(ifr.ifr_name, "lo");
	// The flags are read first so that setting them adds IFF_UP and keeps the rest. The && chain
	// stops at the first failing call, whose errno the text below reports.
	const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
	                (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	const std::string why = up ? "" : std::string("lo up: ") + strerror(errno);
	if (fd >= 0)
		close(fd);
	return why;
}

bool set_net_sysctl(const std::string &name, const std::string &value)
{
	std::ofstream setting("/proc/sys/net/" + name);

	setting << value << "\n";
	// The stream buffers the text, so the kernel's refusal of a value shows only once close() has
	// flushed it; the state is tested after that.
	setting.close();
	return !setting.fail();
}
