/* Fuzz target: the network device probe's netlink message callbacks. The input is a buffer of
 * netlink messages as one receive of a dump brings it (at most 32 KiB); it is run through
 * mnl_cb_run with the link callback and then with the address callback, as the poll runs the two
 * dumps, into one report tree whose presence figures are then hung, and which is printed as the
 * text report and the metrics and freed. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "hostwatch.h"
#include "report_render.h"
#include "hwatch_rtnl.h"
#include "value_node.h"

/* The dump's request and the socket's port id, which the seed messages carry. */
constexpr uint32_t DUMP_SEQ = 1;
constexpr uint32_t DUMP_PORTID = 1234;
/* Largest receive of a dump: the probe's 32 KiB buffer. */
constexpr size_t RECEIVE_MAX = 32768;

/* Devices of the seed dumps (which also have an unconfigured veth1), and the crafted seeds'
 * eth0. */
static const char *const configured[] = {"lo", "veth0", "br0", "eth0"};

static size_t talloc_mark;

/* True unless a message that mnl_cb_run would walk to announces 2 GiB or more. libmnl takes such
 * a length for a negative number that fits any buffer and walks off the end; the kernel's
 * messages always fit the datagram that carries them, so such inputs are none it could send. */
static bool kernel_could_send(const char *buf, size_t size)
{
	for (size_t at = 0; size - at >= sizeof(struct nlmsghdr);) {
		uint32_t len;

		memcpy(&len, buf + at + offsetof(struct nlmsghdr, nlmsg_len), sizeof(len));
		if (len > INT32_MAX)
			return false;
		if (len < sizeof(struct nlmsghdr) || len > size - at)
			break;
		at += MNL_ALIGN(len);
		if (at > size)
			break;
	}
	return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* The report goes nowhere; printing it still reads every name and value. */
	if (!freopen("/dev/null", "w", stdout))
		abort();
	hwatch_state_alloc();
	for (const char *name : configured)
		if (!netdev_add(g_oss, name))
			abort();
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	alignas(struct nlmsghdr) static char buf[RECEIVE_MAX];
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *devices = value_node_add(root, "netdev", nullptr);

	if (size > sizeof(buf))
		size = sizeof(buf);
	memcpy(buf, data, size);
	if (!kernel_could_send(buf, size)) {
		value_node_del(root);
		return -1;
	}
	mnl_cb_run(buf, size, DUMP_SEQ, DUMP_PORTID, data_cb, devices);
	mnl_cb_run(buf, size, DUMP_SEQ, DUMP_PORTID, inet_data_cb, devices);
	std::string report;
	report_append_text(report, root, 0);
	rtnl_figure_presence(devices);
	const struct prometheus_options options = {};
	report_append_prometheus(report, root, &options);
	value_node_del(root);
	fuzz_talloc_check(talloc_mark, "netlink callbacks");
	return 0;
}
