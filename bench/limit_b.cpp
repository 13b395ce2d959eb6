/* The cheapest program doing the work of the benchmark's configuration (b), as the reference the
 * bench measures hostwatch against: once a second, sysinfo; one file opened, read and closed; a
 * link request for lo by its index and an address dump filtered to lo on one netlink socket; one
 * ICMP echo to 127.0.0.1 on a raw socket that takes only echo replies, waiting for the reply; the
 * report's text formatted with snprintf and written with one write; then a sleep to the next
 * second's absolute time. None of the monitor's code. Usage: limit_b FILE (needs CAP_NET_RAW). */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <linux/icmp.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#define LOOPBACK_INDEX 1
#define ECHO_ID 0x4c42

static void die(const char *what)
{
	perror(what);
	exit(1);
}

/* What the cycle reports of lo. */
struct link_facts {
	char hwaddr[18];
	int up, running;
	char ip[INET_ADDRSTRLEN + 4];
};

static int netlink_open(void)
{
	const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	const int on = 1;

	if (fd < 0)
		die("netlink socket");
	/* Strict checking lets the address dump be filtered to one device. */
	if (setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on)) < 0)
		die("NETLINK_GET_STRICT_CHK");
	return fd;
}

static void netlink_send(int fd, struct nlmsghdr *nlh)
{
	struct sockaddr_nl kernel = {};

	kernel.nl_family = AF_NETLINK;

	if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<const struct sockaddr *>(&kernel),
	           sizeof(kernel)) < 0)
		die("netlink send");
}

static void link_message(const struct nlmsghdr *nlh, struct link_facts *facts)
{
	const auto *ifm = static_cast<const struct ifinfomsg *>(NLMSG_DATA(nlh));
	int len = (int)IFLA_PAYLOAD(nlh);

	facts->up = (ifm->ifi_flags & IFF_UP) != 0;
	facts->running = (ifm->ifi_flags & IFF_RUNNING) != 0;
	for (const struct rtattr *rta = IFLA_RTA(ifm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
		if (rta->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(rta) == 6) {
			const auto *a = static_cast<const unsigned char *>(RTA_DATA(rta));

			snprintf(facts->hwaddr, sizeof(facts->hwaddr),
			         "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
			         a[5]);
		}
	}
}

static void addr_message(const struct nlmsghdr *nlh, struct link_facts *facts)
{
	const auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(nlh));
	int len = (int)IFA_PAYLOAD(nlh);

	if (ifa->ifa_family != AF_INET || facts->ip[0])
		return;
	for (const struct rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
		if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == 4) {
			char text[INET_ADDRSTRLEN];

			inet_ntop(AF_INET, RTA_DATA(rta), text, sizeof(text));
			snprintf(facts->ip, sizeof(facts->ip), "%s/%u", text, ifa->ifa_prefixlen);
		}
	}
}

/* Reads the answers to request `seq` until its end: one message, or a dump's NLMSG_DONE. */
static void netlink_read(int fd, uint32_t seq, int dump, struct link_facts *facts)
{
	static char buf[16384] __attribute__((aligned(4)));

	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		int len = (int)n;

		if (n < 0)
			die("netlink receive");
		for (const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		     NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
			if (nlh->nlmsg_seq != seq)
				continue;
			if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR)
				return;
			if (nlh->nlmsg_type == RTM_NEWLINK)
				link_message(nlh, facts);
			else if (nlh->nlmsg_type == RTM_NEWADDR)
				addr_message(nlh, facts);
			if (!dump)
				return;
		}
	}
}

static void netlink_lo(int fd, uint32_t seq, struct link_facts *facts)
{
	struct {
		struct nlmsghdr nlh;
		union {
			struct ifinfomsg ifm;
			struct ifaddrmsg ifa;
		};
		struct rtattr ext_mask;
		uint32_t ext_mask_value;
	} req;

	*facts = {};
	req = {};
	req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(req.ifm));
	req.nlh.nlmsg_type = RTM_GETLINK;
	req.nlh.nlmsg_flags = NLM_F_REQUEST;
	req.nlh.nlmsg_seq = seq;
	req.ifm.ifi_family = AF_UNSPEC;
	req.ifm.ifi_index = LOOPBACK_INDEX;
	/* The kernel need not sum the per-CPU IPv6 statistics that nothing reads. */
	req.ext_mask.rta_type = IFLA_EXT_MASK;
	req.ext_mask.rta_len = RTA_LENGTH(sizeof(uint32_t));
	req.ext_mask_value = RTEXT_FILTER_SKIP_STATS;
	req.nlh.nlmsg_len = NLMSG_ALIGN(req.nlh.nlmsg_len) + req.ext_mask.rta_len;
	netlink_send(fd, &req.nlh);
	netlink_read(fd, seq, 0, facts);

	req = {};
	req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(req.ifa));
	req.nlh.nlmsg_type = RTM_GETADDR;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nlh.nlmsg_seq = seq + 1;
	req.ifa.ifa_family = AF_UNSPEC;
	req.ifa.ifa_index = LOOPBACK_INDEX;
	netlink_send(fd, &req.nlh);
	netlink_read(fd, seq + 1, 1, facts);
}

static int icmp_open(void)
{
	const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	struct icmp_filter filter = {.data = ~(1U << ICMP_ECHOREPLY)};
	const struct timeval wait = {1, 0};

	if (fd < 0)
		die("raw ICMP socket");
	if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) < 0)
		die("ICMP_FILTER");
	/* The wait for the reply is bounded by the socket's receive time-out. */
	if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) < 0)
		die("SO_RCVTIMEO");
	return fd;
}

/* The Internet checksum of `len` bytes. */
static uint16_t icmp_checksum(const uint8_t *data, size_t len)
{
	uint32_t sum = 0;

	for (size_t i = 0; i + 1 < len; i += 2) {
		uint16_t word;
		memcpy(&word, data + i, sizeof(word));
		sum += word;
	}
	if (len % 2)
		sum += data[len - 1];
	sum = (sum >> 16) + (sum & 0xffff);
	sum += sum >> 16;
	return static_cast<uint16_t>(~sum);
}

static double ms_between(const struct timespec *a, const struct timespec *b)
{
	return (double)(b->tv_sec - a->tv_sec) * 1e3 + (double)(b->tv_nsec - a->tv_nsec) / 1e6;
}

/* One echo request to 127.0.0.1 and the wait for its reply: its latency in milliseconds and its
 * TTL, or -1 when none came within the time-out. */
static double ping_loopback(int fd, uint16_t seq, int *ttl)
{
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct icmphdr req = {};
	char reply[128] __attribute__((aligned(4)));
	struct timespec sent, now;

	req.type = ICMP_ECHO;
	req.un.echo.id = htons(ECHO_ID);
	req.un.echo.sequence = htons(seq);
	req.checksum = icmp_checksum(reinterpret_cast<const uint8_t *>(&req), sizeof(req));
	clock_gettime(CLOCK_MONOTONIC, &sent);
	if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<const struct sockaddr *>(&to),
	           sizeof(to)) < 0)
		die("ICMP send");
	for (;;) {
		const ssize_t n = recv(fd, reply, sizeof(reply), 0);

		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return -1;
		if (n < 0)
			die("ICMP receive");
		const auto *ip = reinterpret_cast<const struct iphdr *>(reply);
		const size_t header = (size_t)ip->ihl * 4;
		if ((size_t)n < header + sizeof(struct icmphdr))
			continue;
		const auto *icmp = reinterpret_cast<const struct icmphdr *>(reply + header);
		/* Another pinger's replies come to every raw socket too. */
		if (icmp->un.echo.id != htons(ECHO_ID) || icmp->un.echo.sequence != htons(seq))
			continue;
		clock_gettime(CLOCK_MONOTONIC, &now);
		*ttl = ip->ttl;
		return ms_between(&sent, &now);
	}
}

/* The file's first line, or "<NOTFOUND>" / "<EMPTY>". */
static void read_first_line(const char *path, char *line, size_t size)
{
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0) {
		snprintf(line, size, "<NOTFOUND>");
		return;
	}
	const ssize_t n = read(fd, line, size - 1);
	close(fd);
	if (n <= 0) {
		snprintf(line, size, "<EMPTY>");
		return;
	}
	line[n] = '\0';
	line[strcspn(line, "\n")] = '\0';
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: limit_b FILE\n");
		return 2;
	}
	const int nl = netlink_open();
	const int icmp = icmp_open();
	struct timespec next;
	unsigned sent = 0, dropped = 0;
	double latency = -1;
	int ttl = -1;

	clock_gettime(CLOCK_MONOTONIC, &next);
	for (uint32_t seq = 1;; seq += 2) {
		struct sysinfo info;
		struct link_facts lo;
		char line[512], report[2048];

		if (sysinfo(&info) < 0)
			die("sysinfo");
		read_first_line(argv[1], line, sizeof(line));
		netlink_lo(nl, seq, &lo);

		const unsigned long mib = 1024UL * 1024 / info.mem_unit;
		const unsigned long up = (unsigned long)info.uptime;
		int len = snprintf(
		    report, sizeof(report),
		    "root\n  sysinfo\n    load: %.2f/%.2f/%.2f\n    ram: %lu/%lu/%lu\n"
		    "    uptime: %lud %02lu:%02lu:%02lu\n  netdev\n    lo\n      hwaddr: %s\n"
		    "      running: %s\n      up: %s\n      ip: %s\n  ping\n    127.0.0.1\n"
		    "      IP: 127.0.0.1\n      dropped: %u/%u\n",
		    info.loads[0] / 65536.0, info.loads[1] / 65536.0, info.loads[2] / 65536.0,
		    info.totalram / mib, info.freeram / mib, info.sharedram / mib, up / 86400,
		    (up / 3600) % 24, (up / 60) % 60, up % 60, lo.hwaddr,
		    lo.running ? "true" : "false", lo.up ? "true" : "false", lo.ip, dropped, sent);
		if (latency > -1)
			len += snprintf(report + len, sizeof(report) - (size_t)len,
			                "      latency: %.1f ms\n      TTL: %d\n", latency, ttl);
		len += snprintf(report + len, sizeof(report) - (size_t)len,
		                "  file\n    status: %s\n", line);
		if (write(1, report, (size_t)len) != len)
			return 0;

		/* The reply of this cycle's request shows in the next report, as hostwatch's. */
		latency = ping_loopback(icmp, (uint16_t)sent, &ttl);
		sent++;
		if (latency <= -1)
			dropped++;

		next.tv_sec++;
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR)
			;
	}
}
