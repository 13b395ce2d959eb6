/* Unit tests of the network device probe: its message callbacks on canned netlink datagrams, its
 * dump request, its configuration commands and writer, and the poll's early exits. */
#include <net/if.h>
/* After net/if.h, which it completes with IFF_LOWER_UP. */
#include <linux/if.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_rtnl.h"
#include "probe_test.h"
#include "render_devices.h"
#include "value_node.h"
#include "vty/command.h"
#include "vty/vty.h"

namespace
{

/* Netlink messages laid out one after another in one datagram, as the kernel sends a dump. */
class datagram
{
      public:
	// Zeroing the whole buffer keeps every test's bytes the same from run to run, padding
	// included.
	datagram() { memset(buf_, 0, sizeof(buf_)); }

	/* Starts a message of `type` whose fixed header is `hdr`. */
	template <typename T>
	datagram &msg(uint16_t type, const T &hdr)
	{
		// Goes through raw(), so a complete header and a deliberately short one are laid out by
		// the same code. T must be a plain struct, because its bytes are copied as they are.
		return raw(type, &hdr, sizeof(hdr));
	}
	/* Starts a message of `type` with `len` bytes of fixed header. */
	datagram &raw(uint16_t type, const void *hdr, size_t len)
	{
		// size() is worked out before nlh_ moves on, so the new header lands right behind the
		// message that was current. The first message starts at offset 0. From here on attr(),
		// str() and ipv4() append to the new message, and the earlier one can no longer be
		// extended. All messages together must fit the 4096 bytes of buf_.
		nlh_ = mnl_nlmsg_put_header(buf_ + size());
		nlh_->nlmsg_type = type;
		// The extra header is counted in nlmsg_len rounded up to 4 bytes, so the attributes behind
		// it start aligned.
		memcpy(mnl_nlmsg_put_extra_header(nlh_, len), hdr, len);
		return *this;
	}
	/* Appends an attribute to the current message. */
	datagram &attr(uint16_t type, const void *data, size_t len)
	{
		// Needs a message started by msg() or raw(). The call raises nlmsg_len by the attribute's
		// 4-byte header and its data, padded to 4, while the attribute's own length stays
		// unpadded: 3 bytes of data give a length of 7 and take 8 bytes.
		mnl_attr_put(nlh_, type, len, data);
		return *this;
	}
	/* Appends a zero-terminated text attribute. */
	datagram &str(uint16_t type, const char *text)
	{
		// The terminating zero counts as data: "eth0" gives an attribute length of 4 + 5 = 9,
		// which takes 12 bytes of the message.
		mnl_attr_put_strz(nlh_, type, text);
		return *this;
	}
	/* Appends an IPv4 address attribute. */
	datagram &ipv4(uint16_t type, const char *dotted)
	{
		struct in_addr a {
		};
		inet_pton(AF_INET, dotted, &a);
		// inet_pton() leaves the address in network byte order, which is how the kernel sends
		// IFA_ADDRESS and IFA_LOCAL.
		return attr(type, &a, sizeof(a));
	}
	/* The current message, for corrupting it on purpose. */
	struct nlmsghdr *last() { return nlh_; }

	size_t size() const
	{
		// The end of the current message is the end of the datagram: its offset in buf_ plus its
		// length. A link message with the name "eth0" is 16 (netlink header) + 16 (struct
		// ifinfomsg) + 12 (name) = 44 bytes, so a second message would begin at 44. Without a
		// message the size is 0.
		return nlh_
		           ? (size_t)(reinterpret_cast<const char *>(nlh_) - buf_) + nlh_->nlmsg_len
		           : 0;
	}
	/* Hands the datagram to `cb` as a dump reply with the checks of sequence and port off. */
	int run(mnl_cb_t cb, struct value_node *devices) const
	{
		// Calls `cb` for one message after another and stops at the first result other than
		// MNL_CB_OK, which it then returns. Control messages such as NLMSG_DONE are handled by
		// libmnl itself and do not reach `cb`.
		return mnl_cb_run(buf_, size(), 0, 0, cb, devices);
	}
	/* Overwrites the datagram, as the next receive into the same buffer would. */
	void clobber() { memset(buf_, 'X', sizeof(buf_)); }

      private:
	// Headers are written and read in place through struct pointers, hence the alignment.
	alignas(struct nlmsghdr) char buf_[4096];
	// Points into this object's own buf_. A copied datagram would still point into the original,
	// so datagrams are handed around by reference.
	struct nlmsghdr *nlh_ = nullptr;
};

// The fields not set here stay zero, so a case differs from another just in its index, flags and
// attributes. The index is what an address message later refers to.
struct ifinfomsg link_hdr(int index, unsigned int flags)
{
	struct ifinfomsg m {
	};
	m.ifi_index = index;
	m.ifi_flags = flags;
	return m;
}

// ifa_index ties the address to a device: it must equal the ifi_index of an earlier link message
// for the address to be reported. Flags and scope stay zero.
struct ifaddrmsg addr_hdr(unsigned int index, uint8_t family, uint8_t prefixlen)
{
	struct ifaddrmsg m {
	};
	m.ifa_family = family;
	m.ifa_prefixlen = prefixlen;
	m.ifa_index = index;
	return m;
}

/* A test name from a case's reason: its letters and digits, other runs of characters as '_'. */
std::string case_name(const char *why)
{
	// GoogleTest accepts letters, digits and underscores in such names and wants them unique
	// within a suite, so two reasons must differ in more than punctuation. "up without running (no
	// carrier)" becomes "up_without_running_no_carrier".
	std::string name;

	// One '_' is written at the first character of a run, and none at the very start of the name.
	// The cast is needed because isalnum() is undefined for a negative char.
	for (const char *p = why; *p; p++) {
		if (isalnum((unsigned char)*p))
			name += *p;
		else if (!name.empty() && name.back() != '_')
			name += '_';
	}
	// A reason that ends in punctuation, such as a closing parenthesis, has left one '_' behind.
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	return name;
}

/* Global state with configured devices, and the report's "netdev" node. */
class rtnl_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		// The base fixture goes first and is taken down last, so the tree lives entirely within
		// the base fixture's state.
		probe_state_test::SetUp();
		root_ = value_node_add(nullptr, "root", nullptr);
		// The callbacks get devices_, while the samples are rendered from root_, above it.
		// TearDown() deletes root_ alone, so a test may delete devices_ itself as long as it does
		// not use it again.
		devices_ = value_node_add(root_, "netdev", nullptr);
	}
	void TearDown() override
	{
		value_node_del(root_);
		probe_state_test::TearDown();
	}
	void configure(const std::vector<const char *> &names)
	{
		// The names must differ, as netdev_add() returns null for one that is already configured.
		// The order given here is the configuration order. A failed assertion leaves this helper,
		// not the calling test.
		for (const char *n : names)
			ASSERT_NE(netdev_add(g_oss, n), nullptr) << n;
	}

	struct value_node *root_ = nullptr;
	struct value_node *devices_ = nullptr;
};

// The bytes cover a leading zero (0x0a, 0x03), letters (0x1b, 0xff) and a zero byte, so a wrong
// width, case or order would show in the text.
const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x0a, 0xff, 0x03};
const uint8_t zero_mac[6] = {};
const uint8_t ib_addr[20] = {0x80, 0, 0, 0x48, 0xfe, 0x80};
const uint8_t tunnel_addr[4] = {127, 0, 0, 2};
// Four bytes whose value depends on the host's byte order when read as an MTU. Elsewhere they are
// filler: the payload of NLMSG_DONE, an attribute of unknown type, or a header that is too short.
const uint8_t unit32[4] = {0, 0, 0x05, 0xdc};
// Two bytes where the probe expects a 32-bit MTU, to make its length check fail.
const uint16_t short_mtu = 1500;

// One link message and everything that must come of it. The test compares three outputs of the
// same run, so a case states what is left out as well as what is reported.
struct link_case {
	const char *why;
	// A plain function pointer, so the lambdas in the table cannot capture; what they need is in
	// constants of this file.
	void (*build)(datagram &);
	const char *report;  /* render_devices() of the "netdev" node */
	std::string samples; /* report_samples() of the tree */
	// Compared exactly, so an empty string means that the callback must print nothing.
	const char *err;     /* standard error */
};

/* The flag figures and the info sample of eth0 with `hwaddr`, and `extra` (its MTU and counters)
 * between them, as the families' order has them. */
std::string eth0_samples(int up, int running, int carrier, const std::string &hwaddr,
                         const std::string &extra = "")
{
	// All three flag figures are expected even when they are 0, and the info sample even without
	// an address, with an empty hwaddr label. The ip label is empty because a link message brings
	// no IP addresses.
	return "hostwatch_netdev_up{device=\"eth0\"} " + std::to_string(up) +
	       "\nhostwatch_netdev_running{device=\"eth0\"} " + std::to_string(running) +
	       "\nhostwatch_netdev_carrier{device=\"eth0\"} " + std::to_string(carrier) + "\n" +
	       extra + "hostwatch_netdev_info{device=\"eth0\",hwaddr=\"" + hwaddr +
	       "\",ip=\"\"} 1\n";
}

/* Counters that each differ from the others, above 32 bits: 2^40 + 1 to 2^40 + 8 in the order of
 * struct rtnl_link_stats64, and more after the eight read. */
struct rtnl_link_stats64 wide_stats()
{
	struct rtnl_link_stats64 st {
	};
	// Treats the struct as an array of 64-bit counters, beginning with its first field. That gives
	// rx_packets 2^40 + 1, tx_packets + 2, rx_bytes + 3, tx_bytes + 4, then errors and dropped in
	// the same receive, transmit order up to + 8.
	__u64 *counters = &st.rx_packets;

	// The loop takes its bound from the struct, so counters that newer kernel headers append are
	// filled as well. A value cut to 32 bits would come out as a small number such as 1 or 2.
	for (size_t i = 0; i < sizeof(st) / sizeof(__u64); i++)
		counters[i] = (1ull << 40) + i + 1;
	return st;
}
// The tests put these bytes into attributes whole or cut short. Counting from 2^40 =
// 1099511627776, the received bytes read ...779 and the received packets ...777, so swapped fields
// would be noticed.
const struct rtnl_link_stats64 stats = wide_stats();
/* The counter samples of eth0 with wide_stats(). */
const char wide_samples[] =
    "hostwatch_netdev_receive_bytes_total{device=\"eth0\"} 1099511627779\n"
    "hostwatch_netdev_receive_packets_total{device=\"eth0\"} 1099511627777\n"
    "hostwatch_netdev_receive_errors_total{device=\"eth0\"} 1099511627781\n"
    "hostwatch_netdev_receive_dropped_total{device=\"eth0\"} 1099511627783\n"
    "hostwatch_netdev_transmit_bytes_total{device=\"eth0\"} 1099511627780\n"
    "hostwatch_netdev_transmit_packets_total{device=\"eth0\"} 1099511627778\n"
    "hostwatch_netdev_transmit_errors_total{device=\"eth0\"} 1099511627782\n"
    "hostwatch_netdev_transmit_dropped_total{device=\"eth0\"} 1099511627784\n";
// In host byte order, as the kernel sends IFLA_MTU.
const uint32_t mtu_1500 = 1500;

// Must stay above link_cases, whose initialization copies it: objects of one file are constructed
// in the order of their definitions.
const std::string mac_text = "00:1b:21:0a:ff:03";

const link_case link_cases[] = {
    {"six address bytes in order, lower-case two-digit hex",
     [](datagram &d) {
	     // IFF_LOWER_UP is not set, so the carrier figure is 0 although the device is up and
	     // running.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP | IFF_RUNNING))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "eth0#7 hwaddr=00:1b:21:0a:ff:03 running=true up=true\n", eth0_samples(1, 1, 0, mac_text), ""},
    {"an all-zero address is still an address",
     [](datagram &d) {
	     // The loopback device has such an address. Taking all zeros for "no address" would lose
	     // its hwaddr.
	     d.msg(RTM_NEWLINK, link_hdr(1, IFF_UP | IFF_RUNNING))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_ADDRESS, zero_mac, 6);
     },
     "eth0#1 hwaddr=00:00:00:00:00:00 running=true up=true\n",
     eth0_samples(1, 1, 0, "00:00:00:00:00:00"), ""},
    {"a 4-byte (tunnel) address is no hwaddr",
     [](datagram &d) {
	     // The length decides, not the content: the info sample is still there, with an empty
	     // hwaddr label.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_ADDRESS, tunnel_addr, 4);
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""), ""},
    {"a 20-byte (InfiniBand) address is no hwaddr",
     [](datagram &d) {
	     // Without a check of the length the first six bytes would come out as 80:00:00:48:fe:80.
	     d.msg(RTM_NEWLINK, link_hdr(7, 0))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_ADDRESS, ib_addr, 20);
     },
     "eth0#7 running=false up=false\n", eth0_samples(0, 0, 0, ""), ""},
    {"no address attribute, no hwaddr; neither flag: both false",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, 0)).str(IFLA_IFNAME, "eth0"); },
     "eth0#7 running=false up=false\n", eth0_samples(0, 0, 0, ""), ""},
    {"up without running (no carrier)",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).str(IFLA_IFNAME, "eth0"); },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""), ""},
    {"running without up",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_RUNNING)).str(IFLA_IFNAME, "eth0"); },
     "eth0#7 running=true up=false\n", eth0_samples(0, 1, 0, ""), ""},
    {"every other flag bit counts for neither; the carrier is IFF_LOWER_UP, one of them",
     [](datagram &d) {
	     // The complement sets all 32 bits but two. IFF_LOWER_UP (bit 16) is among them, which is
	     // why the carrier figure is 1 while up and running are 0.
	     d.msg(RTM_NEWLINK, link_hdr(7, ~(unsigned int)(IFF_UP | IFF_RUNNING)))
	         .str(IFLA_IFNAME, "eth0");
     },
     "eth0#7 running=false up=false\n", eth0_samples(0, 0, 1, ""), ""},
    {"the carrier alone: IFF_LOWER_UP is neither up nor running",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_LOWER_UP)).str(IFLA_IFNAME, "eth0"); },
     "eth0#7 running=false up=false\n", eth0_samples(0, 0, 1, ""), ""},
    {"up, running and a carrier",
     [](datagram &d) {
	     // The counterpart of the cases above: the three figures come from three separate bits,
	     // and all can be 1 at once.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP | IFF_RUNNING | IFF_LOWER_UP))
	         .str(IFLA_IFNAME, "eth0");
     },
     "eth0#7 running=true up=true\n", eth0_samples(1, 1, 1, ""), ""},
    {"the address may come before the name",
     [](datagram &d) {
	     // Whether the device is configured is known only from its name, so an address met before
	     // the name has to be kept until the name has been seen.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP | IFF_RUNNING))
	         .attr(IFLA_ADDRESS, mac, 6)
	         .str(IFLA_IFNAME, "eth0");
     },
     "eth0#7 hwaddr=00:1b:21:0a:ff:03 running=true up=true\n", eth0_samples(1, 1, 0, mac_text), ""},
    {"a later attribute of a type replaces the earlier one",
     [](datagram &d) {
	     // The 4-byte address comes first on purpose: if it were the one kept, the device would
	     // have no hwaddr.
	     d.msg(RTM_NEWLINK, link_hdr(7, 0))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_ADDRESS, tunnel_addr, 4)
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "eth0#7 hwaddr=00:1b:21:0a:ff:03 running=false up=false\n", eth0_samples(0, 0, 0, mac_text),
     ""},
    {"a device that is not configured is skipped",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(8, IFF_UP)).str(IFLA_IFNAME, "eth1"); }, "", "",
     ""},
    {"names compare exactly: ETH0 is not eth0",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).str(IFLA_IFNAME, "ETH0"); }, "", "",
     ""},
    {"a prefix of a configured name is not it",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).str(IFLA_IFNAME, "eth"); }, "", "",
     ""},
    {"a message without a name is skipped",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).attr(IFLA_ADDRESS, mac, 6); }, "",
     "", ""},
    {"an attribute type above IFLA_MAX is skipped and parsing goes on",
     [](datagram &d) {
	     // A kernel newer than the headers can send types beyond IFLA_MAX, the highest type these
	     // headers know. The name stands behind the unknown attribute, so the device is reported
	     // only if parsing continues.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .attr(IFLA_MAX + 1, unit32, 4)
	         .str(IFLA_IFNAME, "eth0");
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""), ""},
    {"a bad MTU ends the parse: the name before it counts, the address after it not",
     [](datagram &d) {
	     // The 2-byte MTU fails with ERANGE, whose text is the expected error line. No MTU sample
	     // appears and the address is not reached, yet the device is still reported from the name
	     // and flags read so far.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_MTU, &short_mtu, 2)
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""),
     "mnl_attr_validate: Numerical result out of range\n"},
    {"a good MTU is filed like any attribute: these bytes are 0xdc050000 in host order",
     [](datagram &d) {
	     // On a little-endian host the bytes 00 00 05 dc read as 0xdc050000 = 3691315200. The
	     // address behind the MTU is reported too, which shows that the parse went on.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_MTU, unit32, 4)
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "eth0#7 hwaddr=00:1b:21:0a:ff:03 running=false up=true\n",
     eth0_samples(1, 0, 0, mac_text, "hostwatch_netdev_mtu_bytes{device=\"eth0\"} 3691315200\n"),
     ""},
    {"the MTU in bytes",
     [](datagram &d) {
	     // The MTU has a sample of its own, between the flag figures and the info sample, and does
	     // not appear in the text report.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_MTU, &mtu_1500, 4);
     },
     "eth0#7 running=false up=true\n",
     eth0_samples(1, 0, 0, "", "hostwatch_netdev_mtu_bytes{device=\"eth0\"} 1500\n"), ""},
    {"the counters of IFLA_STATS64, each from its own field and wider than 32 bits",
     [](datagram &d) {
	     // The attribute is longer than the eight counters read; the further ones must neither
	     // disturb those nor produce samples.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP | IFF_RUNNING | IFF_LOWER_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_MTU, &mtu_1500, 4)
	         .attr(IFLA_STATS64, &stats, sizeof(stats));
     },
     "eth0#7 running=true up=true\n",
     eth0_samples(1, 1, 1, "",
                  std::string("hostwatch_netdev_mtu_bytes{device=\"eth0\"} 1500\n") + wide_samples),
     ""},
    {"the 23 counters of a kernel before 4.6 hold the eight",
     [](datagram &d) {
	     // 23 counters are 184 bytes, shorter than the struct in newer headers. A check against
	     // the full struct size would turn such a kernel's counters away, so the minimum has to be
	     // the eight that are read, 64 bytes.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_STATS64, &stats, 23 * sizeof(uint64_t));
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, "", wide_samples), ""},
    {"the 32-bit IFLA_STATS gives no counters",
     [](datagram &d) {
	     // The content does not matter here, only the type and a valid length. The 32-bit counters
	     // are not used in place of IFLA_STATS64: no counter samples appear, rather than zeros.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_STATS, &stats, sizeof(struct rtnl_link_stats));
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""), ""},
    {"an IFLA_STATS64 short of the eight counters ends the parse, and gives none",
     [](datagram &d) {
	     // Seven counters are 56 bytes, so transmit_dropped would lie beyond the attribute. None
	     // of the eight is reported, not even the seven that are there, and the address behind is
	     // not reached.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .str(IFLA_IFNAME, "eth0")
	         .attr(IFLA_STATS64, &stats, 7 * sizeof(uint64_t))
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "eth0#7 running=false up=true\n", eth0_samples(1, 0, 0, ""),
     "mnl_attr_validate: Numerical result out of range\n"},
    {"an empty name fails validation",
     [](datagram &d) { d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).attr(IFLA_IFNAME, "", 0); }, "", "",
     "mnl_attr_validate: Numerical result out of range\n"},
    {"a name without its terminating zero fails validation instead of being overread",
     [](datagram &d) {
	     // The attribute holds just the four letters, so reading it as a string would run on into
	     // the next attribute. The failure is EINVAL here, where a wrong length gives ERANGE. With
	     // the name refused, nothing tells which device this is and nothing is reported.
	     d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP))
	         .attr(IFLA_IFNAME, "eth0", 4)
	         .attr(IFLA_ADDRESS, mac, 6);
     },
     "", "", "mnl_attr_validate: Invalid argument\n"},
    {"a message shorter than its fixed header is skipped",
     [](datagram &d) { d.raw(RTM_NEWLINK, unit32, 4); }, "", "", ""},
};

// Each case is a test of its own with a new tree and new configuration, so no node or device
// carries over to the next.
class link_message : public rtnl_probe, public testing::WithParamInterface<link_case>
{
};

TEST_P(link_message, reported_as_expected)
{
	const link_case &c = GetParam();
	datagram d;

	// Before the run, since the callback passes over links that are not configured.
	configure({"eth0"});
	c.build(d);
	// Capturing starts after the datagram is built, so the text compared below comes from the
	// callback alone.
	testing::internal::CaptureStderr();
	// Expected for every case, failed validations included: any other result would end the run at
	// that message and lose the devices behind it in the dump.
	EXPECT_EQ(d.run(data_cb, devices_), MNL_CB_OK);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
	EXPECT_EQ(render_devices(devices_), c.report);
	// The text report and the samples are checked separately, because the carrier, the MTU and the
	// counters appear only in the samples.
	EXPECT_EQ(report_samples(root_), c.samples);
}

// Lets GoogleTest show a failing case by its reason instead of its raw bytes. It is found through
// the namespace of link_case and so has to stay in it.
void PrintTo(const link_case &c, std::ostream *os)
{
	*os << c.why;
}

INSTANTIATE_TEST_SUITE_P(rtnl, link_message, testing::ValuesIn(link_cases),
                         [](const auto &info) { return case_name(info.param.why); });

TEST_F(rtnl_probe, link_dump_order_wins_over_configuration_order)
{
	datagram d;

	// The reverse of the order in the dump below, so that the two orders can be told apart.
	configure({"wlan0", "eth0"});
	d.msg(RTM_NEWLINK, link_hdr(2, IFF_UP | IFF_RUNNING)).str(IFLA_IFNAME, "eth0");
	// Not configured, and placed between the two that are: it must leave no node and not end the
	// run.
	d.msg(RTM_NEWLINK, link_hdr(3, 0)).str(IFLA_IFNAME, "lo");
	d.msg(RTM_NEWLINK, link_hdr(4, IFF_UP)).str(IFLA_IFNAME, "wlan0");
	// The end mark of a dump. libmnl answers it with MNL_CB_STOP by itself, which is how the
	// reader knows that no further datagram follows.
	d.raw(NLMSG_DONE, unit32, 4);

	EXPECT_EQ(d.run(data_cb, devices_), MNL_CB_STOP);
	/* The names are the tree's own copies, not pointers into the receive buffer. */
	d.clobber();
	EXPECT_EQ(render_devices(devices_), "eth0#2 running=true up=true\n"
	                                    "wlan0#4 running=false up=true\n");
	const struct value_node *first =
	    llist_entry(devices_->children.next, struct value_node, list);
	// The name belongs to the "netdev" node, not to the device's own node, and so is freed with
	// the former.
	EXPECT_EQ(talloc_parent(first->name), devices_);
}

TEST_F(rtnl_probe, the_same_link_answered_twice_gives_one_sample_per_family)
{
	datagram d;

	/* `netdev va-alt` names va by an alternative name: the kernel answers both requests with
	 * the link called va. */
	configure({"va", "va-alt"});
	// The two messages are identical, index included. The second must find the device already
	// reported and add nothing.
	d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).str(IFLA_IFNAME, "va").attr(IFLA_ADDRESS, mac, 6);
	d.msg(RTM_NEWLINK, link_hdr(7, IFF_UP)).str(IFLA_IFNAME, "va").attr(IFLA_ADDRESS, mac, 6);

	EXPECT_EQ(d.run(data_cb, devices_), MNL_CB_OK);
	EXPECT_EQ(render_devices(devices_),
	          "va#7 hwaddr=00:1b:21:0a:ff:03 running=false up=true\n");
	// No sample mentions va-alt: the samples carry the name found in the message, not the one that
	// was configured.
	EXPECT_EQ(report_samples(root_),
	          "hostwatch_netdev_up{device=\"va\"} 1\n"
	          "hostwatch_netdev_running{device=\"va\"} 0\n"
	          "hostwatch_netdev_carrier{device=\"va\"} 0\n"
	          "hostwatch_netdev_info{device=\"va\",hwaddr=\"00:1b:21:0a:ff:03\",ip=\"\"} 1\n");
}

TEST_F(rtnl_probe, presence_one_figure_per_configured_device_in_configuration_order)
{
	datagram d;

	/* More than a node finds by walking, so that the figures are found through the index. */
	configure({"wlan0", "eth0", "gone", "va-alt", "d4", "d5", "d6", "d7", "d8", "d9", "d10"});
	// The answers come in an order of their own (eth0, d9, wlan0), so figures that followed the
	// links instead of the configuration would fail the comparison below.
	d.msg(RTM_NEWLINK, link_hdr(2, 0)).str(IFLA_IFNAME, "eth0");
	d.msg(RTM_NEWLINK, link_hdr(3, 0)).str(IFLA_IFNAME, "d9");
	d.msg(RTM_NEWLINK, link_hdr(4, 0)).str(IFLA_IFNAME, "wlan0");
	/* The kernel answers a request for an alternative name with the link's own name. */
	d.msg(RTM_NEWLINK, link_hdr(5, 0)).str(IFLA_IFNAME, "va");
	ASSERT_EQ(d.run(data_cb, devices_), MNL_CB_OK);
	// Needs the link messages to have been handled first, as it tells found devices from absent
	// ones by what they left in the tree.
	rtnl_figure_presence(devices_);
	// The second call must change nothing; the search for a further sample below would find any
	// figure it had added.
	rtnl_figure_presence(devices_);

	std::string present;
	for (const char *name :
	     {"wlan0", "eth0", "gone", "va-alt", "d4", "d5", "d6", "d7", "d8", "d9", "d10"}) {
		// A search for part of a text: it serves because none of the other names, d10 included,
		// occurs within "wlan0 eth0 d9". A name added to the list must keep to that. va-alt counts
		// as not present, since no link of that very name was answered.
		const bool known = std::string("wlan0 eth0 d9").find(name) != std::string::npos;
		present += std::string("hostwatch_netdev_present{device=\"") + name + "\"} " +
		           (known ? "1" : "0") + "\n";
	}
	const std::string samples = report_samples(root_);
	// The presence figures stand before all other samples although they were made after the links
	// had been read.
	EXPECT_EQ(samples.substr(0, present.size()), present) << "in configuration order";
	// Searching from the end of the expected block finds repeated figures as well as any for va,
	// which is not configured.
	EXPECT_EQ(samples.find("hostwatch_netdev_present", present.size()), std::string::npos)
	    << "once each: " << samples;
	// Neither the presence figures nor the link called va show in the text report.
	EXPECT_EQ(render_devices(devices_), "eth0#2 running=false up=false\n"
	                                    "d9#3 running=false up=false\n"
	                                    "wlan0#4 running=false up=false\n")
	    << "the text report is as before";
}

TEST_F(rtnl_probe, presence_without_any_device_found_reads_zero_for_each)
{
	configure({"eth0"});
	rtnl_figure_presence(devices_);
	// A device that was not found still gets a sample, so its absence reads as 0 instead of as a
	// series that is not there. It gets no up, running or info sample.
	EXPECT_EQ(report_samples(root_), "hostwatch_netdev_present{device=\"eth0\"} 0\n");
	// The figure makes no device node that the text report would show.
	EXPECT_EQ(report_text(root_), "root\n  netdev\n");
}

TEST(rtnl_address_text, as_inet_ntop_writes_it)
{
	// Hand-picked addresses for the rules that are easy to get wrong: which run of zero groups
	// becomes "::", that a single zero group does not, and when the last four bytes are written
	// dotted. inet_ntop() supplies the expected text, so no strings are listed here.
	std::vector<std::vector<uint8_t>> v6 = {
	    {},                                               /* :: */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, /* ::1 */
	    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x0a, 0xff, 0x03},
	    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, /* 2001:db8:0:1::1 */
	    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, /* first longest run */
	    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, /* one zero: no "::" */
	    {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       /* 2001:: */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},     /* IPv4-mapped */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1},           /* IPv4-compatible */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},             /* ::0.0.1.1 */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 192, 0, 2, 1},     /* not mapped */
	    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1},     /* not mapped */
	    {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},     /* not mapped */
	};
	// Eight groups of four digits, the longest IPv6 text: 8 * 4 + 7 colons = 39 characters.
	std::vector<uint8_t> every(16, 0xff);
	v6.push_back(every);
	/* Addresses of random groups, most of them zero, so that runs of every length and place
	 * come; the same ones each run. */
	unsigned int seed = 22;
	for (int n = 0; n < 20000; n++) {
		std::vector<uint8_t> a(16, 0);
		for (size_t g = 0; g < 8; g++) {
			// A linear congruential generator. Unsigned arithmetic wraps at 2^32 on purpose, and
			// the fixed start value makes a failure repeatable.
			seed = seed * 1103515245 + 12345;
			// About one group in three is filled and the others stay zero, so that runs of zero
			// groups are common.
			if ((seed >> 16) % 3 == 0) {
				// The high byte is cleared about half of the time, which gives groups written with
				// one or two digits, where leading zeros must be left out.
				a[2 * g] = (uint8_t)(seed >> 24) & ((seed >> 8) & 1 ? 0xff : 0);
				a[2 * g + 1] = (uint8_t)(seed >> 10);
			}
		}
		v6.push_back(a);
	}
	for (const std::vector<uint8_t> &a : v6) {
		char want[INET6_ADDRSTRLEN], text[RTNL_ADDRESS_TEXT_SIZE];
		uint8_t bytes[16] = {};

		// A list shorter than 16 bytes leaves the rest zero; the empty one is the address "::".
		std::copy(a.begin(), a.end(), bytes);
		ASSERT_NE(inet_ntop(AF_INET6, bytes, want, sizeof(want)), nullptr);
		const char *slash = rtnl_address_text(text, AF_INET6, bytes, 128);
		// An assertion, so the first difference ends the test instead of thousands of addresses
		// each reporting their own.
		ASSERT_EQ(text, std::string(want) + "/128");
		// The result points at the '/', so a caller can tell the address from the prefix length
		// without searching: for "::1/128" it is text + 3.
		EXPECT_EQ(slash, text + strlen(want));
	}
	const uint8_t v4[][4] = {
	    {0, 0, 0, 0}, {127, 0, 0, 1}, {255, 255, 255, 255}, {10, 9, 100, 0}};
	for (const auto &a : v4) {
		char want[INET_ADDRSTRLEN], text[RTNL_ADDRESS_TEXT_SIZE];

		ASSERT_NE(inet_ntop(AF_INET, a, want, sizeof(want)), nullptr);
		// Prefix length 0 must still be written as "/0".
		rtnl_address_text(text, AF_INET, a, 0);
		EXPECT_EQ(text, std::string(want) + "/0");
	}
	char widest[RTNL_ADDRESS_TEXT_SIZE];
	const uint8_t mapped[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
	                            0xff, 0xff, 0xff, 0xff, 255,  255,  255,  255};
	// The longest text possible: 39 characters of address, "/255" and the terminating zero make 44
	// bytes, which RTNL_ADDRESS_TEXT_SIZE has to hold. No IPv6 prefix is that long, but 255 is the
	// most that the one-byte ifa_prefixlen can bring.
	rtnl_address_text(widest, AF_INET6, mapped, 255);
	EXPECT_STREQ(widest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/255");
}

// One datagram of address messages and what it adds to a device that is already reported. It works
// like link_case, except that the unchanging flag samples are left to the test.
struct addr_case {
	const char *why;
	void (*build)(datagram &);
	const char *report;
	std::string samples; /* after the samples of eth0's flags */
	const char *err;
};

const uint8_t v6_addr[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t v6_link_local[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                   0x02, 0x1b, 0x21, 0xff, 0xfe, 0x0a, 0xff, 0x03};

/* eth0's info sample with `ip`, then an address sample for each "family address prefixlen" of
 * `addresses`. */
std::string addr_samples(const std::string &ip, const std::vector<std::string> &addresses = {})
{
	// The hwaddr label is empty because the link message of these tests carries no address. An
	// empty `ip` stands for a device without an IPv4 address.
	std::string s = "hostwatch_netdev_info{device=\"eth0\",hwaddr=\"\",ip=\"" + ip + "\"} 1\n";

	for (const std::string &a : addresses) {
		// In "inet6 fd00::1 64" the blanks are at 5 and 13: the family is the first 5 characters,
		// the address the 7 from position 6, and the prefix length what follows position 13.
		const size_t blank = a.find(' '), last = a.rfind(' ');
		s += "hostwatch_netdev_address_info{device=\"eth0\",family=\"" +
		     a.substr(0, blank) + "\",address=\"" + a.substr(blank + 1, last - blank - 1) +
		     "\",prefixlen=\"" + a.substr(last + 1) + "\"} 1\n";
	}
	return s;
}

/* Every case runs after a link dump that reported eth0 as index 7. */
const addr_case addr_cases[] = {
    {"address with its prefix length",
     [](datagram &d) {
	     // An address shows up twice in the samples: as the ip label of the info sample with its
	     // prefix length attached, and in a sample of its own with family, address and prefix
	     // length apart.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 24)).ipv4(IFA_ADDRESS, "192.168.1.10");
     },
     "eth0#7 running=true up=true ip=192.168.1.10/24\n",
     addr_samples("192.168.1.10/24", {"inet 192.168.1.10 24"}), ""},
    {"loopback address, prefix 8",
     [](datagram &d) {
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).ipv4(IFA_ADDRESS, "127.0.0.1");
     },
     "eth0#7 running=true up=true ip=127.0.0.1/8\n",
     addr_samples("127.0.0.1/8", {"inet 127.0.0.1 8"}), ""},
    {"prefix 0 and the zero address",
     [](datagram &d) { d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 0)).ipv4(IFA_ADDRESS, "0.0.0.0"); },
     "eth0#7 running=true up=true ip=0.0.0.0/0\n", addr_samples("0.0.0.0/0", {"inet 0.0.0.0 0"}),
     ""},
    {"the widest text: four three-digit bytes and /32",
     [](datagram &d) {
	     // 15 characters of address and 3 of prefix length, the most an IPv4 address can need.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 32)).ipv4(IFA_ADDRESS, "255.255.255.255");
     },
     "eth0#7 running=true up=true ip=255.255.255.255/32\n",
     addr_samples("255.255.255.255/32", {"inet 255.255.255.255 32"}), ""},
    {"two IPv4 addresses: only the first of the dump is ip, each has its figure",
     [](datagram &d) {
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 16)).ipv4(IFA_ADDRESS, "10.1.0.1");
	     // The first address already filled ip, and this one must not replace it.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 24)).ipv4(IFA_ADDRESS, "10.2.0.1");
     },
     "eth0#7 running=true up=true ip=10.1.0.1/16\n",
     addr_samples("10.1.0.1/16", {"inet 10.1.0.1 16", "inet 10.2.0.1 24"}), ""},
    {"an IPv6 address gives no ip, and its figure",
     [](datagram &d) {
	     // ip is for IPv4 alone, so the info sample keeps an empty ip label although the device
	     // has an address.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 64)).attr(IFA_ADDRESS, v6_addr, 16);
     },
     "eth0#7 running=true up=true\n", addr_samples("", {"inet6 fd00::1 64"}), ""},
    {"IPv6 first, then IPv4: the IPv4 one is ip",
     [](datagram &d) {
	     // The IPv6 address must not count as the first one: ip is the first IPv4 address,
	     // wherever it stands in the dump.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 64)).attr(IFA_ADDRESS, v6_addr, 16);
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).ipv4(IFA_ADDRESS, "127.0.0.1");
     },
     "eth0#7 running=true up=true ip=127.0.0.1/8\n",
     addr_samples("127.0.0.1/8", {"inet6 fd00::1 64", "inet 127.0.0.1 8"}), ""},
    {"two IPv4 and one IPv6 address, as the dump of every family brings them",
     [](datagram &d) {
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 24)).ipv4(IFA_ADDRESS, "192.0.2.10");
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 32)).ipv4(IFA_ADDRESS, "198.51.100.1");
	     // The group 021b loses its leading zero and the three zero groups become "::", which
	     // gives fe80::21b:21ff:fe0a:ff03.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 64)).attr(IFA_ADDRESS, v6_link_local, 16);
     },
     "eth0#7 running=true up=true ip=192.0.2.10/24\n",
     addr_samples("192.0.2.10/24", {"inet 192.0.2.10 24", "inet 198.51.100.1 32",
                                    "inet6 fe80::21b:21ff:fe0a:ff03 64"}),
     ""},
    {"the same address with two prefix lengths: two figures",
     [](datagram &d) {
	     // The prefix length is a label of the sample, so the two messages give different series
	     // and neither may be dropped as a repeat.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 64)).attr(IFA_ADDRESS, v6_addr, 16);
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 128)).attr(IFA_ADDRESS, v6_addr, 16);
     },
     "eth0#7 running=true up=true\n", addr_samples("", {"inet6 fd00::1 64", "inet6 fd00::1 128"}),
     ""},
    {"an index that no device node carries is skipped, no node made",
     [](datagram &d) {
	     // Addresses find their device by index among the nodes the link messages made, and here
	     // only index 7 exists. This is how addresses of devices that are not configured stay out
	     // of the report.
	     d.msg(RTM_NEWADDR, addr_hdr(9, AF_INET, 24)).ipv4(IFA_ADDRESS, "10.9.9.9");
	     d.msg(RTM_NEWADDR, addr_hdr(9, AF_INET6, 64)).attr(IFA_ADDRESS, v6_addr, 16);
     },
     "eth0#7 running=true up=true\n", addr_samples(""), ""},
    {"a family other than IPv4 and IPv6 is skipped",
     [](datagram &d) {
	     // The family is looked at before the address, so the 4 bytes are not taken for an IPv4
	     // address.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_PACKET, 8)).attr(IFA_ADDRESS, tunnel_addr, 4);
     },
     "eth0#7 running=true up=true\n", addr_samples(""), ""},
    {"IFA_ADDRESS is the address, not IFA_LOCAL",
     [](datagram &d) {
	     // The two differ on a point-to-point link, where IFA_ADDRESS is the far end's address.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 32))
	         .ipv4(IFA_LOCAL, "10.0.0.1")
	         .ipv4(IFA_ADDRESS, "10.0.0.2");
     },
     "eth0#7 running=true up=true ip=10.0.0.2/32\n",
     addr_samples("10.0.0.2/32", {"inet 10.0.0.2 32"}), ""},
    {"IFA_LOCAL alone gives no ip and no figure",
     [](datagram &d) { d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 32)).ipv4(IFA_LOCAL, "10.0.0.1"); },
     "eth0#7 running=true up=true\n", addr_samples(""), ""},
    {"an attribute type above IFA_MAX is skipped and parsing goes on",
     [](datagram &d) {
	     // As with links: the address stands behind the unknown attribute and is found only if
	     // that one is passed over.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8))
	         .attr(IFA_MAX + 1, unit32, 4)
	         .ipv4(IFA_ADDRESS, "127.0.0.1");
     },
     "eth0#7 running=true up=true ip=127.0.0.1/8\n",
     addr_samples("127.0.0.1/8", {"inet 127.0.0.1 8"}), ""},
    {"an IPv4 address that is not 4 bytes long fails validation",
     [](datagram &d) {
	     // The attribute is padded to 4 bytes in the message, but its length field says 3, and
	     // that is what the check goes by.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).attr(IFA_ADDRESS, tunnel_addr, 3);
     },
     "eth0#7 running=true up=true\n", addr_samples(""),
     "mnl_attr_validate: Numerical result out of range\n"},
    {"an IPv6 address that is not 16 bytes long fails validation",
     [](datagram &d) {
	     // The length wanted depends on the family in the fixed header: these 4 bytes would pass
	     // in an AF_INET message.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET6, 64)).attr(IFA_ADDRESS, tunnel_addr, 4);
     },
     "eth0#7 running=true up=true\n", addr_samples(""),
     "mnl_attr_validate: Numerical result out of range\n"},
    {"a failed validation does not end the dump: the next message counts",
     [](datagram &d) {
	     // The first message prints the error and gives nothing, but the callback still returns
	     // MNL_CB_OK, so the run reaches the second. ip then comes from that one, the first valid
	     // address.
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).attr(IFA_ADDRESS, v6_addr, 16);
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).ipv4(IFA_ADDRESS, "127.0.0.1");
     },
     "eth0#7 running=true up=true ip=127.0.0.1/8\n",
     addr_samples("127.0.0.1/8", {"inet 127.0.0.1 8"}),
     "mnl_attr_validate: Numerical result out of range\n"},
    {"an attribute running past the end of its message is not read",
     [](datagram &d) {
	     d.msg(RTM_NEWADDR, addr_hdr(7, AF_INET, 8)).ipv4(IFA_ADDRESS, "127.0.0.1");
	     // The message ends with its single attribute, a 4-byte header and a 4-byte address, so 8
	     // bytes before the end is where the attribute starts.
	     auto *a = (struct nlattr *)((char *)d.last() + d.last()->nlmsg_len - 8);
	     // 64 bytes are claimed where 8 are left. The walk over the attributes ends there, before
	     // any validation, hence no error text.
	     a->nla_len = 64;
     },
     "eth0#7 running=true up=true\n", addr_samples(""), ""},
    {"a message shorter than its fixed header is skipped",
     [](datagram &d) { d.raw(RTM_NEWADDR, unit32, 4); }, "eth0#7 running=true up=true\n",
     addr_samples(""), ""},
};

class addr_message : public rtnl_probe, public testing::WithParamInterface<addr_case>
{
};

TEST_P(addr_message, reported_as_expected)
{
	const addr_case &c = GetParam();
	// Two datagrams, as links and addresses are two dumps with a callback each.
	datagram links, addrs;

	configure({"eth0"});
	links.msg(RTM_NEWLINK, link_hdr(7, IFF_UP | IFF_RUNNING)).str(IFLA_IFNAME, "eth0");
	// An assertion, because without a node of index 7 every address below would be skipped and the
	// case would say nothing about addresses.
	ASSERT_EQ(links.run(data_cb, devices_), MNL_CB_OK);

	c.build(addrs);
	// Output of the link run above is not part of what a case expects.
	testing::internal::CaptureStderr();
	EXPECT_EQ(addrs.run(inet_data_cb, devices_), MNL_CB_OK);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
	EXPECT_EQ(render_devices(devices_), c.report);
	// The samples of the flags come from the link message alone; handling addresses must leave
	// them as they were.
	EXPECT_EQ(report_samples(root_), "hostwatch_netdev_up{device=\"eth0\"} 1\n"
	                                 "hostwatch_netdev_running{device=\"eth0\"} 1\n"
	                                 "hostwatch_netdev_carrier{device=\"eth0\"} 0\n" +
	                                     c.samples);
}

void PrintTo(const addr_case &c, std::ostream *os)
{
	*os << c.why;
}

INSTANTIATE_TEST_SUITE_P(rtnl, addr_message, testing::ValuesIn(addr_cases),
                         [](const auto &info) { return case_name(info.param.why); });

/* The request in bytes, as the kernel reads it: header, then a struct rtgenmsg padded to 4, then
 * for a non-zero `ext_mask` an IFLA_EXT_MASK attribute (length 8, type 29, the mask). */
std::vector<uint8_t> expected_request(uint16_t type, uint8_t family, uint32_t seq,
                                      uint32_t ext_mask)
{
	// 16 bytes of netlink header and 4 of padded struct rtgenmsg make 20; the attribute adds 8.
	const uint32_t len = ext_mask ? 28 : 20, pid = 0;
	std::vector<uint8_t> b(len, 0);
	// NLM_F_REQUEST (0x001) with NLM_F_DUMP (0x300).
	const uint16_t flags = 0x0301;
	const uint16_t attr_len = 8, attr_type = 29;

	// Netlink headers are in host byte order, so the values are copied as they lie in memory. The
	// offsets are length 0, type 4, flags 6, sequence 8, port 12.
	memcpy(&b[0], &len, 4);
	memcpy(&b[4], &type, 2);
	memcpy(&b[6], &flags, 2);
	memcpy(&b[8], &seq, 4);
	memcpy(&b[12], &pid, 4);
	// The family is the first byte behind the header; the three padding bytes after it stay zero
	// and are compared as well.
	b[16] = family;
	if (ext_mask) {
		memcpy(&b[20], &attr_len, 2);
		memcpy(&b[22], &attr_type, 2);
		memcpy(&b[24], &ext_mask, 4);
	}
	return b;
}

TEST(rtnl_request, link_and_address_dump_bytes)
{
	struct {
		const char *why;
		const struct rtnl_dump *dump;
		// Given as numbers in the table, not as the kernel's constants, so the expected bytes do
		// not depend on the names used in the code under test.
		uint16_t type;
		uint8_t family;
		uint32_t ext_mask;
		mnl_cb_t cb;
		// One value has four different bytes, which shows a wrong order or width; the other has
		// its top bit set, which shows any signed handling.
		uint32_t seq;
	} const cases[] = {
	    {"link dump: RTM_GETLINK, AF_PACKET, no IPv6 statistics (RTEXT_FILTER_SKIP_STATS)",
	     &rtnl_link_dump, 18, 17, 8, data_cb, 0x01020304},
	    {"address dump: RTM_GETADDR, every family (AF_UNSPEC)", &rtnl_addr_dump, 22, 0, 0,
	     inet_data_cb, 0xfffffffe},
	};

	for (const auto &c : cases) {
		alignas(struct nlmsghdr) uint8_t buf[64];

		// Stands for a buffer used before: padding that the request leaves unset, or a byte
		// written behind it, would show as 0xaa or as its loss.
		memset(buf, 0xaa, sizeof(buf));
		const struct nlmsghdr *nlh = rtnl_put_dump_request(buf, c.dump, c.seq);
		EXPECT_EQ(static_cast<const void *>(nlh), static_cast<const void *>(buf)) << c.why;
		const std::vector<uint8_t> expected =
		    expected_request(c.type, c.family, c.seq, c.ext_mask);
		EXPECT_EQ(std::vector<uint8_t>(buf, buf + expected.size()), expected) << c.why;
		EXPECT_EQ(buf[expected.size()], 0xaa)
		    << c.why << ": nothing written past the request";
		// A dump names its own callback, so a mix-up of the two would hand link replies to the
		// address callback.
		EXPECT_EQ(c.dump->cb, c.cb) << c.why;
	}
}

/* Appends `n` bytes of `v` to `b`. */
template <typename T>
void put(std::vector<uint8_t> &b, T v, size_t n = sizeof(T))
{
	// The bytes go in as they lie in memory, thus in host order. `n` must not be larger than the
	// type.
	const auto *p = reinterpret_cast<const uint8_t *>(&v);
	b.insert(b.end(), p, p + n);
}

TEST(rtnl_request, one_device_link_and_address_bytes)
{
	const uint32_t seq = 0x01020304, pid = 0;
	// Attribute header, the 15 letters of the longest name the kernel allows, and the zero. The
	// sum of 20 is a multiple of 4 already, so no padding follows.
	const uint16_t ifname_len = 4 + 15 + 1, mask_len = 8;
	const char fifteen[] = "abcdefghijklmno";
	/* RTM_GETLINK (18), NLM_F_REQUEST only, a zeroed struct ifinfomsg (16 bytes), IFLA_IFNAME
	 * (3) with its zero, padded to 4, IFLA_EXT_MASK (29) of RTEXT_FILTER_SKIP_STATS (8). */
	std::vector<uint8_t> link;
	// Netlink header, struct ifinfomsg, name and mask: 60 bytes, which leaves room in the 64-byte
	// buffer for the check of the byte behind.
	put(link, (uint32_t)(16 + 16 + 20 + 8));
	put(link, (uint16_t)18);
	// Without the dump flags the kernel answers for one link instead of listing them all.
	put(link, (uint16_t)0x0001);
	put(link, seq);
	put(link, pid);
	// An index of 0 in the zeroed header leaves the name to select the link.
	link.resize(link.size() + 16, 0);
	put(link, ifname_len);
	put(link, (uint16_t)3);
	// 16 bytes are the 15 letters and the terminating zero of the array.
	link.insert(link.end(), fifteen, fifteen + 16);
	put(link, mask_len);
	put(link, (uint16_t)29);
	put(link, (uint32_t)8);
	/* RTM_GETADDR (22) dump, struct ifaddrmsg: AF_UNSPEC (0), prefix, flags, scope 0, the
	 * index. */
	std::vector<uint8_t> addr;
	put(addr, (uint32_t)24);
	put(addr, (uint16_t)22);
	// A dump even for a single device, since it can have several addresses.
	put(addr, (uint16_t)0x0301);
	put(addr, seq);
	put(addr, pid);
	put(addr, (uint32_t)0);
	// 300 is 0x12c and needs more than one byte, so an index cut to 8 bits would be noticed.
	put(addr, (uint32_t)300);

	struct {
		const char *why;
		// A pointer to a function without captures, so the lambdas repeat the name, the index and
		// the sequence number; these must agree with the bytes built above.
		struct nlmsghdr *(*put)(void *buf);
		const std::vector<uint8_t> &expected;
	} const cases[] = {
	    {"the link of a device of the longest name, without the IPv6 statistics",
	     [](void *buf) { return rtnl_put_link_request(buf, "abcdefghijklmno", 0x01020304); },
	     link},
	    {"a dump of the addresses of every family of ifindex 300",
	     [](void *buf) { return rtnl_put_addr_request(buf, 300, 0x01020304); }, addr},
	};
	for (const auto &c : cases) {
		alignas(struct nlmsghdr) uint8_t buf[64];

		memset(buf, 0xaa, sizeof(buf));
		const struct nlmsghdr *nlh = c.put(buf);
		EXPECT_EQ(static_cast<const void *>(nlh), static_cast<const void *>(buf)) << c.why;
		// The length in the header must be what was really written, as it is what the sender goes
		// by.
		EXPECT_EQ(nlh->nlmsg_len, c.expected.size()) << c.why;
		EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.expected.size()), c.expected) << c.why;
		EXPECT_EQ(buf[c.expected.size()], 0xaa)
		    << c.why << ": nothing written past the request";
	}
}

TEST_F(rtnl_probe, poll_with_nothing_configured_adds_nothing_and_opens_nothing)
{
	// The poll makes its own "netdev" node and is refused if there is one, so the fixture's has to
	// go before the call.
	value_node_del(devices_);
	// Having nothing to do counts as success.
	EXPECT_EQ(hwatch_rtnl_poll(root_), 0);
	EXPECT_TRUE(llist_empty(&root_->children));
	// The client, and with it the socket, is not made until a device is configured.
	EXPECT_EQ(g_oss->rtnl, nullptr);
}

TEST_F(rtnl_probe, poll_refused_netdev_node_runs_no_dump)
{
	/* The root already has a "netdev" (as a control-interface client of that name makes). */
	configure({"lo"});
	// The fixture's own devices_ is the node that is in the way.
	EXPECT_EQ(hwatch_rtnl_poll(root_), -1);
	// With lo configured, a dump into the existing node would have reported it there, so an empty
	// report shows that none was run.
	EXPECT_EQ(render_devices(devices_), "");
	EXPECT_EQ(llist_count(&root_->children), 1u);
}

std::vector<std::string> configured_names()
{
	const struct netdev *nd;
	std::vector<std::string> names;

	// The list is kept in configuration order, and the copies stay valid after a record is freed.
	llist_for_each_entry(nd, &g_oss->netdevs, list) {
		names.push_back(nd->name);
	}
	return names;
}
class rtnl_commands : public rtnl_probe
{
      protected:
	void SetUp() override
	{
		// SetUp() runs anew for each test of the suite, so the commands are set up through
		// probe_shell_once and not by a direct call.
		probe_shell_once(hwatch_rtnl_init);
		rtnl_probe::SetUp();
	}
};

TEST_F(rtnl_commands, netdev_appends_once_per_exact_name_and_writer_repeats_them)
{
	shell_terminal sh(VTY_FILE);

	// The repeated eth0 must succeed without a message and without a second record, so that a
	// configuration can be read again. ETH0 is another device, as names compare exactly.
	for (const char *line : {"netdev eth0", "netdev wlan0", "netdev eth0", "netdev ETH0"}) {
		EXPECT_EQ(sh.run(line), CMD_STATUS_OK) << line;
		EXPECT_EQ(sh.vty.node, CONFIG_NODE) << line;
	}
	EXPECT_EQ(sh.printed(), "");
	EXPECT_EQ(configured_names(), (std::vector<std::string>{"eth0", "wlan0", "ETH0"}));

	const struct netdev *nd = netdev_find(g_oss, "wlan0");
	ASSERT_NE(nd, nullptr);
	EXPECT_STREQ(talloc_get_name(nd), "struct netdev");
	EXPECT_EQ(talloc_parent(nd), g_oss);
	// The name hangs on its record and the record on the global state, so freeing the record frees
	// both.
	EXPECT_EQ(talloc_parent(nd->name), nd);
	// The function itself refuses a duplicate with null; it is the command that treats this as
	// success.
	EXPECT_EQ(netdev_add(g_oss, "wlan0"), nullptr) << "already configured";

	const std::string cfg = written_config();
	// The three lines are expected directly after one another, in the order the devices were first
	// named.
	EXPECT_NE(cfg.find("netdev eth0\nnetdev wlan0\nnetdev ETH0\n"), std::string::npos) << cfg;
	// The second search begins one character behind the first match, so it finds any repeated
	// line.
	EXPECT_EQ(cfg.find("netdev eth0\n", cfg.find("netdev eth0\n") + 1), std::string::npos)
	    << cfg;
}

TEST_F(rtnl_commands, no_netdev_removes_or_warns_with_the_terminals_newline)
{
	struct {
		// The type decides the line end of the warning: an interactive terminal needs the carriage
		// return, a file does not.
		enum vty_type type;
		const char *newline;
	} const terminals[] = {{VTY_TERM, "\r\n"}, {VTY_FILE, "\n"}};

	for (const auto &t : terminals) {
		shell_terminal sh(t.type);

		EXPECT_EQ(sh.run("netdev eth0"), CMD_STATUS_OK);
		// The failed removal must leave the list as it was, which the check of the names below
		// confirms.
		EXPECT_EQ(sh.run("no netdev eth1"), CMD_STATUS_FAILED);
		// The whole output so far is compared, so adding eth0 must have printed nothing.
		EXPECT_EQ(sh.printed(),
		          std::string("Netdev eth1 doesn't exist in configuration") + t.newline);
		EXPECT_EQ(configured_names(), std::vector<std::string>{"eth0"});

		EXPECT_EQ(sh.run("no netdev eth0"), CMD_STATUS_OK);
		EXPECT_TRUE(llist_empty(&g_oss->netdevs));
		// The count includes g_oss itself, so 1 means that nothing is left attached to it. It also
		// lets the second terminal start from the same state as the first.
		EXPECT_EQ(sh.vty.node, CONFIG_NODE);
		/* The record and its name are gone: only the state record is left. */
		EXPECT_EQ(talloc_total_blocks(g_oss), 1u);
	}
	// With no devices left the writer gives no line at all, not even an empty "netdev".
	EXPECT_EQ(written_config().find("netdev"), std::string::npos);
}

} // namespace
