/* Network device probe: hardware address, flags, MTU, interface counters and addresses of each
 * configured device, from rtnetlink link and address replies of the kernel (through libmnl), and
 * whether the kernel knows each configured device at all. */
#include "hwatch_rtnl.h"

#include <net/if.h>
/* After net/if.h, which it completes with IFF_LOWER_UP. */
#include <linux/if.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <linux/rtnetlink.h>
#include <span>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <talloc.h>

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/command.h"
#include "vty/vty.h"

/* The stack buffer of one dump. The kernel fills each datagram of a dump up to the size of the
 * receives it has seen, at most 32 KiB: a buffer that large takes a small dump in one receive. */
static constexpr size_t RTNL_BUFFER_SIZE = 32768;

/* Up to this many configured devices are asked for one by one. The kernel fills a link message
 * for every device of the host in a dump (about 10 us each) but only the asked ones in requests
 * (about 15 us each with the round trip): for a few devices that is cheaper on any host, for
 * many the dump is. */
static constexpr size_t RTNL_LINK_REQUESTS_MAX = 4;

/* Kernels before 6.6 dump links bucket by bucket of a 256-entry table hashed by ifindex: the dump
 * is in ifindex order only among ifindexes below this. */
static constexpr int32_t RTNL_HASHED_INDEX_LIMIT = 256;

/* The request for one device's link: header, struct ifinfomsg, the name (at most IFNAMSIZ bytes
 * with its zero) and the extension mask. */
static constexpr size_t RTNL_LINK_REQUEST_SIZE =
    MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct ifinfomsg)) + MNL_ATTR_HDRLEN + MNL_ALIGN(IFNAMSIZ) +
    MNL_ATTR_HDRLEN + sizeof(uint32_t);

/* How an attribute type is checked before it is filed; types without a row are filed unchecked. */
struct attr_policy {
	uint16_t type;
	enum mnl_attr_data_type data_type;
	size_t len;     /* exact payload length, or 0 for the data type's own rule */
	size_t min_len; /* at least this long, for structures that grow with the kernel */
};

/* The counters read from IFLA_STATS64: the first eight of struct rtnl_link_stats64, which every
 * kernel sends (later ones append more). */
static constexpr size_t RTNL_STATS64_READ = offsetof(struct rtnl_link_stats64, multicast);

static constexpr struct attr_policy LINK_POLICY[] = {
    {IFLA_ADDRESS, MNL_TYPE_BINARY, 0, 0},
    /* Compared as a C string, so the terminating zero must be inside the attribute. */
    {IFLA_IFNAME, MNL_TYPE_NUL_STRING, 0, 0},
    {IFLA_MTU, MNL_TYPE_U32, sizeof(uint32_t), 0},
    {IFLA_STATS64, MNL_TYPE_BINARY, 0, RTNL_STATS64_READ},
};

/* Each address family has its own policy: the address is exactly one of that family. */
static constexpr struct attr_policy ADDR4_POLICY[] = {
    {IFA_ADDRESS, MNL_TYPE_BINARY, sizeof(struct in_addr), 0},
};
static constexpr struct attr_policy ADDR6_POLICY[] = {
    {IFA_ADDRESS, MNL_TYPE_BINARY, sizeof(struct in6_addr), 0},
};

struct netdev *netdev_find(struct hwatch_state *st, const char *name)
{
	return static_cast<struct netdev *>(name_index_find(&st->netdevs_by_name, name));
}

struct netdev *netdev_add(struct hwatch_state *st, const char *name)
{
	struct netdev *nd;

	if (netdev_find(st, name))
		return nullptr;
	nd = talloc_zero(st, struct netdev);
	VORN_ASSERT(nd);
	nd->name = talloc_strdup(nd, name);
	VORN_ASSERT(nd->name);
	llist_add_tail(&nd->list, &st->netdevs);
	name_index_add(&st->netdevs_by_name, st, nd->name, nd);
	return nd;
}

void netdev_destroy(struct hwatch_state *st, struct netdev *nd)
{
	name_index_del(&st->netdevs_by_name, nd->name);
	llist_del(&nd->list);
	talloc_free(nd);
}

/* Whether the running kernel dumps links in ascending ifindex order: from 6.6 on it walks its
 * devices by ifindex, before it walked the hash buckets. */
static bool rtnl_kernel_dumps_in_index_order(void)
{
	struct utsname u;
	unsigned int major = 0, minor = 0;

	if (uname(&u) != 0 || sscanf(u.release, "%u.%u", &major, &minor) != 2)
		return false;
	return major > 6 || (major == 6 && minor >= 6);
}

/* How many devices are configured. */
static size_t configured_devices(void)
{
	return g_oss->netdevs_by_name.used;
}

static int rtnl_client_close(struct rtnl_client_state *rtnl)
{
	if (rtnl->nl)
		mnl_socket_close(rtnl->nl);
	return 0;
}

struct rtnl_client_state *rtnl_init(void *ctx)
{
	auto *rtnl = talloc_zero(ctx, struct rtnl_client_state);

	VORN_ASSERT(rtnl);
	talloc_set_destructor(rtnl, rtnl_client_close);
	/* Close-on-exec: shell commands and anything else started never hold the socket. */
	rtnl->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
	if (!rtnl->nl) {
		perror("mnl_socket_open");
		talloc_free(rtnl);
		return nullptr;
	}
	if (mnl_socket_bind(rtnl->nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		perror("mnl_socket_bind");
		talloc_free(rtnl);
		return nullptr;
	}
	rtnl->next_seq = (uint32_t)time(nullptr);
	rtnl->links_in_index_order = rtnl_kernel_dumps_in_index_order();
	/* With one device configured every request names a device, and strict checking lets the
	 * address dump be filtered to it. Plain dumps (their one-byte family header) are refused by
	 * a strictly checking socket, so a socket for several devices stays without (kernels before
	 * 4.20 do not know the option at all). */
	if (configured_devices() == 1) {
		const int on = 1;

		rtnl->filters_addresses = setsockopt(mnl_socket_get_fd(rtnl->nl), SOL_NETLINK,
		                                     NETLINK_GET_STRICT_CHK, &on, sizeof(on)) == 0;
	}
	return rtnl;
}

/* The probe reads the device's own counters (IFLA_STATS64), which the kernel sends whatever the
 * mask, but not the IPv6 statistics of each device: asking the kernel to leave those out spares
 * it summing them over all CPUs, most of the cost of a link dump. The address dump asks for every
 * family (IPv4 and IPv6 in one dump). */
const struct rtnl_dump rtnl_link_dump = {RTM_GETLINK, AF_PACKET, RTEXT_FILTER_SKIP_STATS, data_cb};
const struct rtnl_dump rtnl_addr_dump = {RTM_GETADDR, AF_UNSPEC, 0, inet_data_cb};

struct nlmsghdr *rtnl_put_dump_request(void *buf, const struct rtnl_dump *dump, uint32_t seq)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	auto *rt = static_cast<struct rtgenmsg *>(
	    mnl_nlmsg_put_extra_header(nlh, sizeof(struct rtgenmsg)));

	nlh->nlmsg_type = dump->type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	nlh->nlmsg_seq = seq;
	rt->rtgen_family = dump->family;
	if (dump->ext_mask)
		mnl_attr_put_u32(nlh, IFLA_EXT_MASK, dump->ext_mask);
	return nlh;
}

/* Reads and drops whatever an earlier dump left queued: a dump that ended in an error is not read
 * to its end, and the kernel refuses a new dump while one is unfinished. Every read lets the
 * kernel queue the next part of such a dump, so reading until nothing is left ends it. */
static void rtnl_discard_stale(struct mnl_socket *nl, char *buf, size_t len)
{
	while (recv(mnl_socket_get_fd(nl), buf, len, MSG_DONTWAIT) > 0)
		;
}

struct nlmsghdr *rtnl_put_link_request(void *buf, const char *name, uint32_t seq)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);

	/* The configuration takes no longer name. */
	VORN_ASSERT(strlen(name) < IFNAMSIZ);
	nlh->nlmsg_type = RTM_GETLINK;
	nlh->nlmsg_flags = NLM_F_REQUEST;
	nlh->nlmsg_seq = seq;
	mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg));
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	mnl_attr_put_u32(nlh, IFLA_EXT_MASK, rtnl_link_dump.ext_mask);
	return nlh;
}

struct nlmsghdr *rtnl_put_addr_request(void *buf, int32_t ifindex, uint32_t seq)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	auto *ifa = static_cast<struct ifaddrmsg *>(
	    mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifaddrmsg)));

	nlh->nlmsg_type = rtnl_addr_dump.type;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	nlh->nlmsg_seq = seq;
	ifa->ifa_family = rtnl_addr_dump.family;
	ifa->ifa_index = (uint32_t)ifindex;
	return nlh;
}

/* Sends the request `nlh` and exits the process when it cannot. */
static void rtnl_send(struct rtnl_client_state *rtnl, const struct nlmsghdr *nlh)
{
	if (mnl_socket_sendto(rtnl->nl, nlh, nlh->nlmsg_len) < 0) {
		perror("mnl_socket_sendto");
		exit(1);
	}
}

/* Sends the dump request `nlh`, which starts `buf`, and hands every reply to `cb` until the end
 * of the dump; `buf` then holds each datagram in turn. */
static int rtnl_exchange_dump(struct rtnl_client_state *rtnl, char *buf, size_t buf_len,
                              const struct nlmsghdr *nlh, mnl_cb_t cb, struct value_node *devices)
{
	const uint32_t seq = nlh->nlmsg_seq;
	const unsigned int portid = mnl_socket_get_portid(rtnl->nl);
	ssize_t ret;

	rtnl_send(rtnl, nlh);
	ret = mnl_socket_recvfrom(rtnl->nl, buf, buf_len);
	while (ret > 0) {
		ret = mnl_cb_run(buf, ret, seq, portid, cb, devices);
		if (ret <= 0)
			break;
		ret = mnl_socket_recvfrom(rtnl->nl, buf, buf_len);
	}
	if (ret == -1) {
		perror("error");
		return -1;
	}
	return 0;
}

/* Sends one dump request with its own sequence number and hands every reply to the dump's
 * callback. */
static int rtnl_run_dump(struct rtnl_client_state *rtnl, const struct rtnl_dump *dump,
                         struct value_node *devices)
{
	alignas(struct nlmsghdr) char buf[RTNL_BUFFER_SIZE];

	rtnl_discard_stale(rtnl->nl, buf, sizeof(buf));
	return rtnl_exchange_dump(rtnl, buf, sizeof(buf),
	                          rtnl_put_dump_request(buf, dump, rtnl->next_seq++), dump->cb,
	                          devices);
}

int rtnl_update_link(struct rtnl_client_state *rtnl, struct value_node *devices)
{
	return rtnl_run_dump(rtnl, &rtnl_link_dump, devices);
}

int rtnl_update_addr(struct rtnl_client_state *rtnl, struct value_node *devices)
{
	return rtnl_run_dump(rtnl, &rtnl_addr_dump, devices);
}

int rtnl_update_addr_of(struct rtnl_client_state *rtnl, struct value_node *devices, int32_t ifindex)
{
	alignas(struct nlmsghdr) char buf[RTNL_BUFFER_SIZE];

	return rtnl_exchange_dump(rtnl, buf, sizeof(buf),
	                          rtnl_put_addr_request(buf, ifindex, rtnl->next_seq++),
	                          inet_data_cb, devices);
}

/* One device's answer, kept in the receive buffer until all are in. */
struct link_reply {
	int32_t ifindex;
	uint32_t seq;
	size_t offset, len;
};

/* The ifindex of the link message that starts a reply, or 0 when it is too short to have one
 * (data_cb skips such a message). */
static int32_t reply_ifindex(const char *reply)
{
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(reply);

	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(struct ifinfomsg))
		return 0;
	return static_cast<const struct ifinfomsg *>(mnl_nlmsg_get_payload(nlh))->ifi_index;
}

int rtnl_request_links(struct rtnl_client_state *rtnl, struct value_node *devices)
{
	alignas(struct nlmsghdr) char buf[RTNL_BUFFER_SIZE];
	struct link_reply replies[RTNL_LINK_REQUESTS_MAX];
	const unsigned int portid = mnl_socket_get_portid(rtnl->nl);
	const struct netdev *nd;
	size_t count = 0, used = 0;

	VORN_ASSERT(configured_devices() <= RTNL_LINK_REQUESTS_MAX);
	rtnl_discard_stale(rtnl->nl, buf, sizeof(buf));
	llist_for_each_entry(nd, &g_oss->netdevs, list) {
		alignas(struct nlmsghdr) char request[RTNL_LINK_REQUEST_SIZE];
		const uint32_t seq = rtnl->next_seq++;
		char *reply = buf + used;

		rtnl_send(rtnl, rtnl_put_link_request(request, nd->name, seq));
		/* One datagram answers: the device's message, or an error. A message larger than
		 * the space left is a receive error, as it would be in a dump. */
		const ssize_t len = mnl_socket_recvfrom(rtnl->nl, reply, sizeof(buf) - used);
		const int ret =
		    len > 0 ? mnl_cb_run(reply, len, seq, portid, nullptr, nullptr) : (int)len;
		if (ret == -1 && errno == ENODEV)
			continue; /* not a device of this host: left out, as the dump leaves it */
		if (ret == -1) {
			perror("error");
			return -1;
		}
		if (ret == MNL_CB_STOP)
			continue; /* an answer without a link message */
		replies[count++] = {reply_ifindex(reply), seq, used, (size_t)len};
		used += MNL_ALIGN((size_t)len);
	}

	/* The report keeps the dump's order. A dump lists devices in ascending ifindex order on
	 * kernels from 6.6; older ones walk 256 hash buckets (ifindex modulo 256), newest device
	 * first in a bucket, which is ascending ifindex order only among ifindexes below 256. So
	 * the answers sorted by ifindex are in dump order when the kernel dumps by ifindex, when
	 * every ifindex is below 256, or when there is only one; otherwise only the dump itself
	 * tells. A device asked for twice (a name and its alternative name) sorts next to itself.
	 */
	std::stable_sort(replies, replies + count, [](const link_reply &a, const link_reply &b) {
		return a.ifindex < b.ifindex;
	});
	if (count > 1 && !rtnl->links_in_index_order &&
	    replies[count - 1].ifindex >= RTNL_HASHED_INDEX_LIMIT)
		return 1;
	for (size_t i = 0; i < count; i++)
		mnl_cb_run(buf + replies[i].offset, replies[i].len, replies[i].seq, portid, data_cb,
		           devices);
	return 0;
}

/* Files `attr` in `tb` at its type after the policy's check; unknown types above `max` are
 * skipped. A failed check ends the parse of the message. */
static int rtnl_file_attr(const struct nlattr *attr, const struct nlattr **tb, uint16_t max,
                          std::span<const struct attr_policy> policy)
{
	const uint16_t type = mnl_attr_get_type(attr);

	if (mnl_attr_type_valid(attr, max) < 0)
		return MNL_CB_OK;
	for (const struct attr_policy &p : policy) {
		if (p.type != type)
			continue;
		if (mnl_attr_get_payload_len(attr) < p.min_len) {
			errno = ERANGE;
			perror("mnl_attr_validate");
			return MNL_CB_ERROR;
		}
		if (mnl_attr_validate2(attr, p.data_type, p.len) < 0) {
			perror("mnl_attr_validate");
			return MNL_CB_ERROR;
		}
	}
	tb[type] = attr;
	return MNL_CB_OK;
}

int if_attr_cb(const struct nlattr *attr, void *data)
{
	return rtnl_file_attr(attr, static_cast<const struct nlattr **>(data), IFLA_MAX,
	                      LINK_POLICY);
}

int inet_attr_cb(const struct nlattr *attr, void *data)
{
	return rtnl_file_attr(attr, static_cast<const struct nlattr **>(data), IFA_MAX,
	                      ADDR4_POLICY);
}

int inet6_attr_cb(const struct nlattr *attr, void *data)
{
	return rtnl_file_attr(attr, static_cast<const struct nlattr **>(data), IFA_MAX,
	                      ADDR6_POLICY);
}

/* The device's interface counters from its IFLA_STATS64 attribute, which the policy checked to
 * hold at least the eight read. */
static void figure_link_stats(struct value_node *dev, const struct nlattr *stats64)
{
	struct rtnl_link_stats64 stats = {};

	/* Copied: the attribute's payload need not be aligned for 64-bit reads. */
	memcpy(&stats, mnl_attr_get_payload(stats64), RTNL_STATS64_READ);
	value_node_figure(dev, METRIC_NETDEV_RECEIVE_BYTES, (double)stats.rx_bytes);
	value_node_figure(dev, METRIC_NETDEV_RECEIVE_PACKETS, (double)stats.rx_packets);
	value_node_figure(dev, METRIC_NETDEV_RECEIVE_ERRORS, (double)stats.rx_errors);
	value_node_figure(dev, METRIC_NETDEV_RECEIVE_DROPPED, (double)stats.rx_dropped);
	value_node_figure(dev, METRIC_NETDEV_TRANSMIT_BYTES, (double)stats.tx_bytes);
	value_node_figure(dev, METRIC_NETDEV_TRANSMIT_PACKETS, (double)stats.tx_packets);
	value_node_figure(dev, METRIC_NETDEV_TRANSMIT_ERRORS, (double)stats.tx_errors);
	value_node_figure(dev, METRIC_NETDEV_TRANSMIT_DROPPED, (double)stats.tx_dropped);
}

int data_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *devices = static_cast<struct value_node *>(data);
	const struct nlattr *tb[IFLA_MAX + 1] = {};
	const struct ifinfomsg *ifm;
	struct value_node *dev;
	const char *name;

	/* A message too short for its fixed header carries nothing to read. */
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(*ifm))
		return MNL_CB_OK;
	ifm = static_cast<const struct ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	mnl_attr_parse(nlh, sizeof(*ifm), if_attr_cb, tb);
	if (!tb[IFLA_IFNAME])
		return MNL_CB_OK;
	name = mnl_attr_get_str(tb[IFLA_IFNAME]);
	if (!netdev_find(g_oss, name))
		return MNL_CB_OK;

	name = talloc_strdup(devices, name);
	VORN_ASSERT(name);
	dev = value_node_find_or_add(devices, name);
	value_node_set_idx(dev, ifm->ifi_index);

	if (tb[IFLA_ADDRESS] && mnl_attr_get_payload_len(tb[IFLA_ADDRESS]) == 6) {
		const auto *hw =
		    static_cast<const uint8_t *>(mnl_attr_get_payload(tb[IFLA_ADDRESS]));
		static const char hex[] = "0123456789abcdef";
		char text[18];

		/* What printf's "%02x:" six times writes, for a fraction of its cost. */
		for (unsigned int i = 0; i < 6; i++) {
			text[3 * i] = hex[hw[i] >> 4];
			text[3 * i + 1] = hex[hw[i] & 0xf];
			text[3 * i + 2] = i < 5 ? ':' : '\0';
		}
		value_node_add(dev, "hwaddr", text);
	}
	value_node_figure(
	    value_node_add(dev, "running", (ifm->ifi_flags & IFF_RUNNING) ? "true" : "false"),
	    METRIC_NETDEV_RUNNING, (ifm->ifi_flags & IFF_RUNNING) ? 1 : 0);
	value_node_figure(value_node_add(dev, "up", (ifm->ifi_flags & IFF_UP) ? "true" : "false"),
	                  METRIC_NETDEV_UP, (ifm->ifi_flags & IFF_UP) ? 1 : 0);
	value_node_figure(dev, METRIC_NETDEV_CARRIER, (ifm->ifi_flags & IFF_LOWER_UP) ? 1 : 0);
	if (tb[IFLA_MTU])
		value_node_figure(dev, METRIC_NETDEV_MTU, mnl_attr_get_u32(tb[IFLA_MTU]));
	if (tb[IFLA_STATS64])
		figure_link_stats(dev, tb[IFLA_STATS64]);
	/* Its labels are the hwaddr and ip leaves, read when the tree is rendered. */
	value_node_figure(dev, METRIC_NETDEV_INFO, 1);
	return MNL_CB_OK;
}

/* Appends the decimal digits of `n` at `out` and returns the end. */
static char *decimal_append(char *out, unsigned int n)
{
	char digits[10];
	size_t count = 0;

	do
		digits[count++] = (char)('0' + n % 10);
	while ((n /= 10) != 0);
	while (count > 0)
		*out++ = digits[--count];
	return out;
}

/* Appends the IPv4 address `bytes` in dotted decimal and returns the end. */
static char *ipv4_append(char *out, const uint8_t *bytes)
{
	for (unsigned int i = 0; i < 4; i++) {
		if (i > 0)
			*out++ = '.';
		out = decimal_append(out, bytes[i]);
	}
	return out;
}

/* Appends the IPv6 address `bytes` as inet_ntop writes it (RFC 5952: lower-case hex groups
 * without leading zeros, the first longest run of two or more zero groups as "::", and the
 * IPv4-compatible and -mapped forms with a dotted IPv4 address) and returns the end. */
static char *ipv6_append(char *out, const uint8_t *bytes)
{
	static const char hex[] = "0123456789abcdef";
	unsigned int groups[8], run_start = 8, run_len = 0;

	for (unsigned int i = 0; i < 8; i++)
		groups[i] = (unsigned int)bytes[2 * i] << 8 | bytes[2 * i + 1];
	for (unsigned int i = 0; i < 8;) {
		unsigned int len = 0;

		while (i + len < 8 && groups[i + len] == 0)
			len++;
		if (len > run_len && len >= 2) {
			run_start = i;
			run_len = len;
		}
		i += len > 0 ? len : 1;
	}
	for (unsigned int i = 0; i < 8; i++) {
		if (i == run_start) {
			*out++ = ':';
			i += run_len - 1;
			if (i == 7)
				*out++ = ':';
			continue;
		}
		if (i > 0)
			*out++ = ':';
		if (i == 6 && run_start == 0 &&
		    (run_len == 6 || (run_len == 5 && groups[5] == 0xffff)))
			return ipv4_append(out, bytes + 12);
		bool digit = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			const unsigned int nibble = (groups[i] >> shift) & 0xf;

			if (nibble != 0 || digit || shift == 0) {
				*out++ = hex[nibble];
				digit = true;
			}
		}
	}
	return out;
}

char *rtnl_address_text(char (&out)[RTNL_ADDRESS_TEXT_SIZE], uint8_t family, const void *address,
                        uint8_t prefixlen)
{
	const auto *bytes = static_cast<const uint8_t *>(address);
	char *slash = family == AF_INET ? ipv4_append(out, bytes) : ipv6_append(out, bytes);

	slash[0] = '/';
	*decimal_append(slash + 1, prefixlen) = '\0';
	return slash;
}

int inet_data_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *devices = static_cast<struct value_node *>(data);
	const struct nlattr *tb[IFA_MAX + 1] = {};
	const struct ifaddrmsg *ifa;
	struct value_node *dev;
	char text[RTNL_ADDRESS_TEXT_SIZE];

	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(*ifa))
		return MNL_CB_OK;
	ifa = static_cast<const struct ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
	dev = value_node_find_by_idx(devices, (int32_t)ifa->ifa_index);
	/* The dump of every family may bring others than these two. */
	if (!dev || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6))
		return MNL_CB_OK;

	mnl_attr_parse(nlh, sizeof(*ifa), ifa->ifa_family == AF_INET ? inet_attr_cb : inet6_attr_cb,
	               tb);
	if (!tb[IFA_ADDRESS])
		return MNL_CB_OK;
	/* "address/prefix": the policy checked the address's length. */
	char *slash = rtnl_address_text(text, ifa->ifa_family,
	                                mnl_attr_get_payload(tb[IFA_ADDRESS]), ifa->ifa_prefixlen);
	/* The tree refuses a second "ip": a device shows its first IPv4 address. */
	if (ifa->ifa_family == AF_INET)
		value_node_add(dev, "ip", text);
	*slash = '\0';
	value_node_figure_labelled(dev, METRIC_NETDEV_ADDRESS_INFO, 1,
	                           ifa->ifa_family == AF_INET ? "inet" : "inet6", text, slash + 1);
	return MNL_CB_OK;
}

void rtnl_figure_presence(struct value_node *devices)
{
	const struct netdev *nd;

	llist_for_each_entry(nd, &g_oss->netdevs, list) {
		value_node_figure_labelled(devices, METRIC_NETDEV_PRESENT,
		                           value_node_find(devices, nd->name) ? 1 : 0, nd->name);
	}
}

void rtnl_update_devices(struct rtnl_client_state *rtnl, struct value_node *devices)
{
	if (configured_devices() > RTNL_LINK_REQUESTS_MAX || rtnl_request_links(rtnl, devices) > 0)
		rtnl_update_link(rtnl, devices);
	/* Addresses only serve the devices found. One device's come from a dump filtered to it,
	 * right after its link request, which left nothing unread; for several, one dump of all
	 * costs less than one dump each, but on hosts with dozens of devices. */
	if (devices->nchildren == 0)
		return;
	if (rtnl->filters_addresses && devices->nchildren == 1)
		rtnl_update_addr_of(
		    rtnl, devices,
		    llist_entry(devices->children.next, struct value_node, list)->idx);
	else
		rtnl_update_addr(rtnl, devices);
}

int hwatch_rtnl_poll(struct value_node *root)
{
	struct value_node *devices;

	if (llist_empty(&g_oss->netdevs))
		return 0;
	if (!g_oss->rtnl)
		g_oss->rtnl = rtnl_init(nullptr);

	devices = value_node_add(root, "netdev", nullptr);
	if (!devices)
		return -1;
	/* Without a client no device is known this cycle: each reads as not present. */
	if (g_oss->rtnl)
		rtnl_update_devices(g_oss->rtnl, devices);
	rtnl_figure_presence(devices);
	return g_oss->rtnl ? 0 : -1;
}

DEFCMD(cfg_netdev, cfg_netdev_cmd, "netdev NAME", "")
{
	const size_t length = strlen(argv[0]);

	/* No kernel device can have a longer name, so such a line can only be a mistake. */
	if (length > IFNAMSIZ - 1) {
		vty_out(vty, "device name too long (%zu bytes, at most %d)%s", length, IFNAMSIZ - 1,
		        VTY_NEWLINE);
		return CMD_WARNING;
	}
	if (!netdev_find(g_oss, argv[0]))
		netdev_add(g_oss, argv[0]);
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_netdev, cfg_no_netdev_cmd, "no netdev NAME", "")
{
	struct netdev *nd = netdev_find(g_oss, argv[0]);

	if (!nd) {
		vty_out(vty, "Netdev %s doesn't exist in configuration%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	netdev_destroy(g_oss, nd);
	return CMD_SUCCESS;
}

/* No command enters this node: it exists so that the configuration writer runs. */
static struct cmd_node netdev_node = {NETDEV_NODE, "%s(config-netdev)# ", 1};

static void write_one_netdev(struct vty *vty, const struct netdev *nd)
{
	vty_out(vty, "netdev %s%s", nd->name, VTY_NEWLINE);
}

static int config_write_netdev(struct vty *vty)
{
	const struct netdev *nd;

	llist_for_each_entry(nd, &g_oss->netdevs, list) {
		write_one_netdev(vty, nd);
	}
	return 0;
}

static void hwatch_rtnl_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_netdev_cmd);
	install_element(CONFIG_NODE, &cfg_no_netdev_cmd);
	install_node(&netdev_node, config_write_netdev);
}

int hwatch_rtnl_init(void)
{
	hwatch_rtnl_vty_init();
	return 0;
}

void hwatch_rtnl_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->netdevs, netdev_destroy);
	/* The client was set up for the devices configured then (strict checking for exactly one):
	 * the next poll with devices makes it anew. */
	talloc_free(st->rtnl);
	st->rtnl = nullptr;
}
