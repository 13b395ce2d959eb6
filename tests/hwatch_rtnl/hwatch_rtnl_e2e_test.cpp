/* End-to-end tests of the network device probe: hostwatch in a private network namespace with
 * veth pairs and a tun device of chosen addresses and states, checked against what the kernel
 * itself reports; and no netlink socket at all while no device is configured. */
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/if_packet.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "monitor.h"
#include "process.h"
#include "tempdir.h"

namespace
{

/* Devices of chosen state (this kernel may lack the dummy driver, so veth and tun):
 *   ra/rb  a veth pair with both ends up: running; ra has two IPv4 addresses, rb none
 *   vu/vd  a veth pair with only vu up: vu up but not running; vd down with an IPv6 address only
 *   tn     a tun device: no hardware address at all
 * No IPv6 link-local addresses are made and nothing routes out of the namespace. */
const char *const device_setup = R"(
ip link add ra type veth peer name rb
ip link add vu type veth peer name vd
ip tuntap add dev tn mode tun
ip link set dev ra address 02:00:00:00:00:0a
ip link set dev rb address 02:00:00:00:00:0b
ip link set dev vu address 00:1b:21:0a:ff:03
ip link set dev vd address 02:00:00:00:00:0d
for d in ra rb vu vd; do ip link set dev $d addrgenmode none; done
ip addr add 127.1.0.1/16 dev ra
ip addr add 127.2.0.1/24 dev ra
ip -6 addr add fd00::d/64 dev vd nodad
ip link set dev ra up
ip link set dev rb up
ip link set dev vu up
i=0
until ip -o link show dev ra | grep -q 'state UP' && ip -o link show dev rb | grep -q 'state UP'
do i=$((i+1)); [ $i -lt 100 ]; sleep 0.05; done
)";

/* Runs hostwatch once, then lets the kernel describe links and IPv4 addresses after markers. */
const char *const report_then_kernel =
    "\"$0\" -o -c \"$1\"; rc=$?; echo @@links; ip -o link show; echo @@addrs; ip -o -4 addr show;"
    " exit $rc";

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);

	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

/* The "netdev" part of a report: its line and every deeper line after it. */
std::string netdev_section(const std::string &report)
{
	std::string s;
	bool inside = false;

	for (const std::string &line : lines_of(report)) {
		if (line.rfind("@@", 0) == 0)
			break;
		if (line.rfind("  ", 0) == 0 && line[2] != ' ')
			inside = line == "  netdev";
		if (inside)
			s += line + "\n";
	}
	return s;
}

/* What the kernel says of one device, through ip(8). */
struct kernel_dev {
	std::string name, hwaddr, ip;
	bool up = false, running = false;
};

/* Devices in the kernel's link order, from "ip -o link show" and "ip -o -4 addr show". */
std::vector<kernel_dev> kernel_devices(const std::string &out)
{
	std::vector<kernel_dev> devs;
	std::map<std::string, std::string> first_ip;
	enum { NONE, LINKS, ADDRS } part = NONE;

	for (const std::string &line : lines_of(out)) {
		if (line == "@@links" || line == "@@addrs") {
			part = line == "@@links" ? LINKS : ADDRS;
			continue;
		}
		std::istringstream words(line);
		std::string index, name, word;
		words >> index >> name;
		if (part == LINKS) {
			kernel_dev d;
			d.name = name.substr(0, name.find_first_of("@:"));
			std::string flags;
			words >> flags;
			d.up = flags.find(",UP,") != std::string::npos ||
			       flags.find("<UP,") != std::string::npos ||
			       flags.find(",UP>") != std::string::npos;
			while (words >> word) {
				if (word == "state") {
					words >> word;
					d.running = d.up && (word == "UP" || word == "UNKNOWN");
				} else if (word == "link/ether" || word == "link/loopback") {
					words >> d.hwaddr;
				}
			}
			devs.push_back(d);
		} else if (part == ADDRS) {
			words >> word;
			if (word == "inet" && words >> word && !first_ip.count(name))
				first_ip[name] = word;
		}
	}
	for (kernel_dev &d : devs)
		d.ip = first_ip[d.name];
	return devs;
}

/* The report's "netdev" part for `configured` devices as the kernel describes them. */
std::string expected_section(const std::vector<kernel_dev> &devs,
                             const std::set<std::string> &configured)
{
	std::string s = "  netdev\n";

	for (const kernel_dev &d : devs) {
		if (!configured.count(d.name))
			continue;
		s += "    " + d.name + "\n";
		if (!d.hwaddr.empty())
			s += "      hwaddr: " + d.hwaddr + "\n";
		s += std::string("      running: ") + (d.running ? "true" : "false") + "\n";
		s += std::string("      up: ") + (d.up ? "true" : "false") + "\n";
		if (!d.ip.empty())
			s += "      ip: " + d.ip + "\n";
	}
	return s;
}

TEST(rtnl_e2e, report_follows_the_kernel_for_configured_devices)
{
	REQUIRE_NETNS();
	temp_dir dir;
	/* Not in dump order; with a duplicate, a wrong-case name and a device that does not exist.
	 */
	const std::string cfg = dir.write("hostwatch.cfg", "netdev tn\n"
	                                                   "netdev vd\n"
	                                                   "netdev nosuch0\n"
	                                                   "netdev VU\n"
	                                                   "netdev vu\n"
	                                                   "netdev rb\n"
	                                                   "netdev vu\n"
	                                                   "netdev ra\n"
	                                                   "netdev lo\n");

	const run_result r = run_program(
	    in_netns(device_setup, {"/bin/sh", "-c", report_then_kernel, HOSTWATCH_BIN, cfg}));
	ASSERT_TRUE(r.exited) << r.err;
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "") << "a device that does not exist is no error";

	/* The devices are as the setup chose, seen by the kernel in its own order. */
	const std::vector<kernel_dev> kernel = kernel_devices(r.out);
	std::string chosen;
	for (const kernel_dev &d : kernel)
		chosen += d.name + " " + d.hwaddr + " up=" + std::to_string(d.up) +
		          " running=" + std::to_string(d.running) + " ip=" + d.ip + "\n";
	EXPECT_EQ(chosen, "lo 00:00:00:00:00:00 up=1 running=1 ip=127.0.0.1/8\n"
	                  "rb 02:00:00:00:00:0b up=1 running=1 ip=\n"
	                  "ra 02:00:00:00:00:0a up=1 running=1 ip=127.1.0.1/16\n"
	                  "vd 02:00:00:00:00:0d up=0 running=0 ip=\n"
	                  "vu 00:1b:21:0a:ff:03 up=1 running=0 ip=\n"
	                  "tn  up=0 running=0 ip=\n");

	EXPECT_EQ(netdev_section(r.out),
	          expected_section(kernel, {"tn", "vd", "nosuch0", "VU", "vu", "rb", "ra", "lo"}))
	    << r.out;
	/* Spelled out once, so that a fault in the kernel-side parsing cannot hide one here. */
	EXPECT_EQ(netdev_section(r.out), "  netdev\n"
	                                 "    lo\n"
	                                 "      hwaddr: 00:00:00:00:00:00\n"
	                                 "      running: true\n"
	                                 "      up: true\n"
	                                 "      ip: 127.0.0.1/8\n"
	                                 "    rb\n"
	                                 "      hwaddr: 02:00:00:00:00:0b\n"
	                                 "      running: true\n"
	                                 "      up: true\n"
	                                 "    ra\n"
	                                 "      hwaddr: 02:00:00:00:00:0a\n"
	                                 "      running: true\n"
	                                 "      up: true\n"
	                                 "      ip: 127.1.0.1/16\n"
	                                 "    vd\n"
	                                 "      hwaddr: 02:00:00:00:00:0d\n"
	                                 "      running: false\n"
	                                 "      up: false\n"
	                                 "    vu\n"
	                                 "      hwaddr: 00:1b:21:0a:ff:03\n"
	                                 "      running: false\n"
	                                 "      up: true\n"
	                                 "    tn\n"
	                                 "      running: false\n"
	                                 "      up: false\n");
}

TEST(rtnl_e2e, only_unknown_devices_leave_an_empty_netdev_node)
{
	REQUIRE_NETNS();
	temp_dir dir;
	const std::string cfg = dir.write("hostwatch.cfg", "netdev nosuch0\nnetdev LO\n");

	const run_result r = run_program(in_netns("", {HOSTWATCH_BIN, "-o", "-c", cfg}));
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(netdev_section(r.out), "  netdev\n") << r.out;
}

TEST(rtnl_e2e, many_devices_in_kernel_order_with_every_configured_one)
{
	REQUIRE_NETNS();
	temp_dir dir;
	/* 300 devices: the link dump spans several datagrams and the "netdev" node finds its
	 * children through its index. Configured in reverse, every other one, and one missing. */
	std::string setup, cfg;
	std::set<std::string> configured;
	for (unsigned i = 0; i < 300; i += 2)
		setup += "link add m" + std::to_string(i) + " type veth peer name m" +
		         std::to_string(i + 1) + "\n";
	for (unsigned i = 0; i < 300; i++)
		setup += "addr add 10." + std::to_string(i / 250 + 1) + "." +
		         std::to_string(i % 250) + ".1/24 dev m" + std::to_string(i) + "\n";
	for (unsigned i = 300; i-- > 0;) {
		if (i % 2)
			continue;
		cfg += "netdev m" + std::to_string(i) + "\n";
		configured.insert("m" + std::to_string(i));
	}
	cfg += "netdev m300\nnetdev lo\n";
	configured.insert("lo");
	const std::string batch = dir.write("devices.batch", setup);

	const run_result r = run_program(
	    in_netns("ip -batch " + batch, {"/bin/sh", "-c", report_then_kernel, HOSTWATCH_BIN,
	                                    dir.write("hostwatch.cfg", cfg)}),
	    60s);
	ASSERT_TRUE(r.exited) << r.err;
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::vector<kernel_dev> kernel = kernel_devices(r.out);
	ASSERT_EQ(kernel.size(), 301u);
	const std::string section = netdev_section(r.out);
	EXPECT_EQ(section, expected_section(kernel, configured)) << r.out.substr(0, 2000);
	EXPECT_EQ(count_of(section, "      ip: 10."), 150u);
}

TEST(rtnl_e2e, device_name_longer_than_the_kernels_stops_the_start)
{
	const std::string sixteen = "abcdefghijklmnop";
	struct {
		const char *why;
		std::string name;
		bool accepted;
	} const cases[] = {
	    {"15 bytes, the longest name a kernel device can have", sixteen.substr(0, 15), true},
	    {"16 bytes", sixteen, false},
	    {"1 MB", std::string(1 << 20, 'x'), false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		temp_dir dir;
		const std::string cfg =
		    dir.write("hostwatch.cfg", "no sysinfo\nnetdev " + c.name + "\nnetdev lo\n");
		const run_result r = run_oneshot_file(cfg);

		ASSERT_TRUE(r.exited);
		if (c.accepted) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
			continue;
		}
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "device name too long (" + std::to_string(c.name.size()) +
		                     " bytes, at most 15)\n" + cfg + ":2: command failed: netdev " +
		                     c.name + "\nFailed to parse the config file " + cfg + "\n");
	}
}

/* Inodes of the sockets that process `pid` holds open. */
std::set<std::string> socket_inodes(pid_t pid)
{
	std::set<std::string> inodes;
	const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fd_dir.c_str());

	if (!d)
		return inodes;
	while (const struct dirent *e = readdir(d)) {
		char target[256];
		const std::string link = fd_dir + "/" + e->d_name;
		const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		const std::string t(target, (size_t)n);
		if (t.rfind("socket:[", 0) == 0)
			inodes.insert(t.substr(8, t.size() - 9));
	}
	closedir(d);
	return inodes;
}

/* How many of the sockets of process `pid` are netlink sockets of its network namespace. */
unsigned int netlink_sockets_of(pid_t pid)
{
	const std::set<std::string> mine = socket_inodes(pid);
	std::ifstream table("/proc/" + std::to_string(pid) + "/net/netlink");
	unsigned int count = 0;
	std::string line;

	std::getline(table, line); /* column titles; the inode is the last column */
	while (std::getline(table, line)) {
		std::istringstream words(line);
		std::string word, inode;
		while (words >> word)
			inode = word;
		count += mine.count(inode);
	}
	return count;
}

TEST(rtnl_e2e, netlink_socket_only_once_a_device_is_configured)
{
	REQUIRE_NETNS();
	struct {
		const char *why;
		const char *config;
		const char *report_line; /* waited for: the first report is complete */
		unsigned int sockets;
	} const cases[] = {
	    {"nothing configured: no socket is ever opened", "", "root\n", 0},
	    {"one device: one socket, kept after the report", "netdev lo\n", "      up: true\n", 1},
	};

	for (const auto &c : cases) {
		temp_dir dir;
		const std::string cfg = dir.write("hostwatch.cfg", c.config);
		/* unshare and sh exec the program, so the child is hostwatch itself. */
		child_process hw(in_netns("", {HOSTWATCH_BIN, "-c", cfg}));

		const std::string &out = hw.wait_stdout(c.report_line);
		ASSERT_NE(out.find(c.report_line), std::string::npos) << c.why << "\n" << hw.err();
		EXPECT_EQ(out.find("netdev") != std::string::npos, c.sockets > 0) << c.why;
		EXPECT_EQ(netlink_sockets_of(hw.pid()), c.sockets) << c.why;
	}
}

/* The number of the sample `series` (a name and its labels) in the metrics text `prom`, or "" when
 * it has none. */
std::string sample_of(const std::string &prom, const std::string &series)
{
	const std::string start = series + " ";
	size_t at = prom.rfind(start, 0) == 0 ? 0 : prom.find("\n" + start);

	if (at == std::string::npos)
		return "";
	at += prom[at] == '\n' ? 1 + start.size() : start.size();
	return prom.substr(at, prom.find('\n', at) - at);
}

/* Runs a shell command line, which must succeed. */
void shell(const std::string &line)
{
	const run_result r = run_program({"/bin/sh", "-ec", line});
	ASSERT_TRUE(r.exited && r.status == 0) << line << ": " << r.err;
}

/* Sends `count` Ethernet frames of `size` bytes out of the device `ifindex`, to nobody. */
void send_frames(int ifindex, unsigned count, size_t size)
{
	const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0) << strerror(errno);
	struct sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = ifindex;
	to.sll_halen = 6;
	memset(to.sll_addr, 0xff, 6);
	std::vector<uint8_t> frame(size, 0x5a);
	memset(frame.data(), 0xff, 6); /* broadcast */
	frame[12] = 0x88;              /* the local experimental ethertype */
	frame[13] = 0xb5;
	for (unsigned i = 0; i < count; i++)
		EXPECT_EQ(sendto(fd, frame.data(), size, 0,
		                 reinterpret_cast<struct sockaddr *>(&to), sizeof(to)),
		          (ssize_t)size)
		    << strerror(errno);
	close(fd);
}

/* The eight counters of `dev` as ip(8) shows them, in the order of the families, as samples. */
std::string kernel_counters(const std::string &dev)
{
	const run_result r = run_program(
	    {"/bin/sh", "-c",
	     "ip -s -j link show dev " + dev +
	         " | jq -r '.[0].stats64 | .rx.bytes, .rx.packets, .rx.errors, .rx.dropped, "
	         ".tx.bytes, .tx.packets, .tx.errors, .tx.dropped'"});
	EXPECT_TRUE(r.exited && r.status == 0) << r.err;
	std::istringstream numbers(r.out);
	std::string samples, number;
	for (const char *family :
	     {"receive_bytes", "receive_packets", "receive_errors", "receive_dropped",
	      "transmit_bytes", "transmit_packets", "transmit_errors", "transmit_dropped"}) {
		numbers >> number;
		samples += std::string("hostwatch_netdev_") + family + "_total{device=\"" + dev +
		           "\"} " + number + "\n";
	}
	return samples;
}

/* The counter samples of `dev` in the metrics text `prom`. */
std::string metric_counters(const std::string &prom, const std::string &dev)
{
	std::string samples;

	for (const char *family :
	     {"receive_bytes", "receive_packets", "receive_errors", "receive_dropped",
	      "transmit_bytes", "transmit_packets", "transmit_errors", "transmit_dropped"}) {
		const std::string series =
		    std::string("hostwatch_netdev_") + family + "_total{device=\"" + dev + "\"}";
		samples += series + " " + sample_of(prom, series) + "\n";
	}
	return samples;
}

/* The metrics file once it holds a report whose cycle began after `after` (the real-time clock,
 * in seconds), or "" when none came within ten seconds. */
std::string metrics_after(const std::string &prom, double after)
{
	for (int i = 0; i < 200; i++) {
		const std::string text = read_file(prom);
		const std::string stamp = sample_of(text, "hostwatch_report_timestamp_seconds");
		if (!stamp.empty() && std::stod(stamp) > after)
			return text;
		std::this_thread::sleep_for(50ms);
	}
	return "";
}

double real_time_now()
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(rtnl_e2e, metrics_follow_the_kernels_counters_and_every_configured_device)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_private_netns(), "");
	/* A veth pair with IPv6 off, so that nothing but the frames sent here crosses it; lo with
	 * two IPv4 and one IPv6 address besides its own. */
	shell("ip link add ca type veth peer name cb\n"
	      "for d in ca cb; do ip link set dev $d addrgenmode none; "
	      "echo 1 > /proc/sys/net/ipv6/conf/$d/disable_ipv6; done\n"
	      "ip link set dev ca mtu 1400 up\n"
	      "ip addr add 127.7.0.1/16 dev lo\n"
	      "ip -6 addr add fd00::7/64 dev lo nodad\n");
	const int ca = (int)if_nametoindex("ca");
	ASSERT_GT(ca, 0);

	/* Up to four devices are asked for by name, more come from the link dump. */
	const std::vector<std::string> configurations[] = {
	    {"ca", "cb", "gone", "nosuch0"},
	    {"lo", "ca", "cb", "gone", "nosuch0"},
	};
	for (unsigned round = 1; round <= 2; round++) {
		const std::vector<std::string> &devices = configurations[round - 1];
		SCOPED_TRACE("configured: " + std::to_string(devices.size()));
		shell("ip link add gone type veth peer name gonep\nip link set dev cb down");
		temp_dir dir;
		std::string cfg;
		for (const std::string &d : devices)
			cfg += "netdev " + d + "\n";
		const std::string prom = dir.file("hostwatch.prom");
		child_process hw({HOSTWATCH_BIN, "-c", dir.write("hostwatch.cfg", cfg), "-F",
		                  "none", "-P", prom});

		/* A peer that is down drops what is sent to it: ca counts it as dropped. */
		send_frames(ca, 7, 100);
		shell("ip link set dev cb up\n"
		      "i=0; until ip -o link show dev ca | grep -q LOWER_UP; do "
		      "i=$((i+1)); [ $i -lt 100 ]; sleep 0.05; done");
		for (size_t size : {60, 333, 1000, 1400})
			send_frames(ca, 5, size);
		const double quiet = real_time_now();

		std::string text = metrics_after(prom, quiet);
		ASSERT_NE(text, "") << hw.err();
		std::string present;
		for (const std::string &d : devices)
			present += "hostwatch_netdev_present{device=\"" + d + "\"} " +
			           (d == "nosuch0" ? "0" : "1") + "\n";
		EXPECT_NE(text.find(present), std::string::npos) << text;
		/* The same counters as the kernel's, none having moved since the cycle began. */
		for (const char *dev : {"ca", "cb"})
			EXPECT_EQ(metric_counters(text, dev), kernel_counters(dev)) << text;
		/* What each round sent, counted from the first. */
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_transmit_packets_total{device=\"ca\"}"),
		          std::to_string(round * 20));
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_transmit_dropped_total{device=\"ca\"}"),
		          std::to_string(round * 7));
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_receive_bytes_total{device=\"cb\"}"),
		          std::to_string(round * 5 * (60 + 333 + 1000 + 1400)));
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_carrier{device=\"ca\"}"), "1");
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_mtu_bytes{device=\"ca\"}"), "1400");
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_carrier{device=\"gone\"}"), "0");
		if (devices[0] == "lo") {
			const std::string lo =
			    "hostwatch_netdev_address_info{device=\"lo\",family=";
			EXPECT_NE(
			    text.find(lo + "\"inet\",address=\"127.0.0.1\",prefixlen=\"8\"} 1\n" +
			              lo + "\"inet\",address=\"127.7.0.1\",prefixlen=\"16\"} 1\n" +
			              lo + "\"inet6\",address=\"fd00::7\",prefixlen=\"64\"} 1\n" +
			              lo + "\"inet6\",address=\"::1\",prefixlen=\"128\"} 1\n"),
			    std::string::npos)
			    << text;
		}

		/* A deleted device reads 0, and its other series go. */
		shell("ip link del gone");
		text = metrics_after(prom, real_time_now());
		ASSERT_NE(text, "") << hw.err();
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_present{device=\"gone\"}"), "0")
		    << text;
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_present{device=\"nosuch0\"}"), "0");
		EXPECT_EQ(sample_of(text, "hostwatch_netdev_present{device=\"ca\"}"), "1");
		EXPECT_EQ(text.find("device=\"gone\"}", text.find("hostwatch_netdev_up")),
		          std::string::npos)
		    << text;
		EXPECT_EQ(hw.err(), "");
	}
}

} // namespace
