/* Helpers shared by the fuzz targets: a private network namespace and the talloc leak check. */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

void fuzz_enter_private_netns(void)
{
	struct ifreq ifr = {};
	int fd;

	if (unshare(CLONE_NEWNET) < 0) {
		perror("unshare(CLONE_NEWNET) (the fuzz target must run as root)");
		abort();
	}
	/* With lo up a connect to 127.0.0.1 is refused at once instead of failing for want of a
	 * route: the commands see what they see on a host with nobody listening. */
	fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	strncpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name) - 1);
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
		perror("lo");
		abort();
	}
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
		perror("lo up");
		abort();
	}
	close(fd);
}

size_t fuzz_talloc_mark(void)
{
	/* talloc points at the end of its zero-size null context, which the leak checker takes
	 * for no reference at all: a child with a byte of its own keeps the context reachable. */
	static void *anchor;

	talloc_enable_null_tracking();
	if (!anchor)
		anchor = talloc_named_const(nullptr, 1, "fuzz anchor");
	return talloc_total_blocks(nullptr);
}

void fuzz_talloc_check(size_t mark, const char *what)
{
	const size_t blocks = talloc_total_blocks(nullptr);

	if (blocks == mark)
		return;
	fprintf(stderr, "%s: %zu talloc blocks, %zu before the input\n", what, blocks, mark);
	talloc_report_full(nullptr, stderr);
	abort();
}
