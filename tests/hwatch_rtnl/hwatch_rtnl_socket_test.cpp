/* Dumps and requests of the network device probe on a real rtnetlink socket, in a private
 * network namespace: a dump must read only its own replies, whatever an earlier dump left unread
 * on the socket; devices asked for by name are reported as the dumps report them; the socket is
 * not inherited by programs the monitor starts. */
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_rtnl.h"
#include "netns.h"
#include "probe_test.h"
#include "render_devices.h"
#include "value_node.h"

namespace
{

/* Both dumps of one poll into a fresh "netdev" node; their results and the devices. */
std::string report(struct rtnl_client_state *rtnl)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *devices = value_node_add(root, "netdev", nullptr);
	const int link = rtnl_update_link(rtnl, devices);
	const int addr = rtnl_update_addr(rtnl, devices);
	std::string s = "link " + std::to_string(link) + ", addr " + std::to_string(addr) + "\n" +
	                render_devices(devices);

	value_node_del(root);
	return s;
}

/* An earlier dump that ended after its first datagram, as a dump does after an error. Returns
 * whether the dump was still unfinished (no end message in that datagram). */
bool abandon_dump(struct rtnl_client_state *rtnl, const struct rtnl_dump *dump)
{
	/* As large as the probe's receives, which the kernel fills its datagrams up to. */
	alignas(struct nlmsghdr) char buf[32768];
	const uint32_t seq = rtnl->next_seq - 1;
	const struct nlmsghdr *nlh = rtnl_put_dump_request(buf, dump, seq);

	if (mnl_socket_sendto(rtnl->nl, nlh, nlh->nlmsg_len) < 0)
		return false;
	const ssize_t n = mnl_socket_recvfrom(rtnl->nl, buf, sizeof(buf));
	return n > 0 && mnl_cb_run(buf, n, seq, mnl_socket_get_portid(rtnl->nl), nullptr,
	                           nullptr) == MNL_CB_OK;
}

using rtnl_socket = probe_state_test;

TEST_F(rtnl_socket, dump_after_an_abandoned_dump_reads_only_its_own_replies)
{
	REQUIRE_NETNS();
	ASSERT_EQ(enter_private_netns(), "");
	/* Enough devices that a link dump spans many datagrams. */
	ASSERT_EQ(system("for i in $(seq 100); do "
	                 "echo link add v${i}a type veth peer name v${i}b; done | ip -batch -"),
	          0);

	ASSERT_NE(netdev_add(g_oss, "lo"), nullptr);
	ASSERT_NE(netdev_add(g_oss, "v100b"), nullptr);

	const auto before = (uint32_t)time(nullptr);
	struct rtnl_client_state *rtnl = rtnl_init(nullptr);
	ASSERT_NE(rtnl, nullptr);
	EXPECT_GE(rtnl->next_seq, before);
	EXPECT_LE(rtnl->next_seq, (uint32_t)time(nullptr));
	const uint32_t first_seq = rtnl->next_seq;

	testing::internal::CaptureStderr();
	const std::string clean = report(rtnl);
	EXPECT_EQ(rtnl->next_seq, first_seq + 2) << "each request has its own sequence number";
	EXPECT_NE(clean.find("link 0, addr 0\nlo#1 hwaddr=00:00:00:00:00:00 running=true up=true "
	                     "ip=127.0.0.1/8\nv100b#"),
	          std::string::npos)
	    << clean;

	struct {
		const char *why;
		const struct rtnl_dump *dump;
	} const earlier[] = {
	    {"unfinished link dump (the kernel refuses a new dump until it is read)",
	     &rtnl_link_dump},
	    {"address dump left unread", &rtnl_addr_dump},
	};
	for (const auto &e : earlier) {
		const bool unfinished = abandon_dump(rtnl, e.dump);
		if (e.dump == &rtnl_link_dump) {
			EXPECT_TRUE(unfinished) << "the link dump should span several datagrams";
		}
		EXPECT_EQ(report(rtnl), clean) << e.why;
	}
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	talloc_free(rtnl);
}

/* The devices the probe reports for `names`, beside the same from both dumps of a client made
 * before any device was configured (so never strictly checking), in a namespace with devices of
 * ifindex 2 to 5 (vb, va, vd, vc: a peer comes first), 300 (hi) and its peer, and va's alternative
 * name "va-alt". */
class rtnl_requests : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_state_test::SetUp();
		REQUIRE_NETNS();
		ASSERT_EQ(enter_private_netns(), "");
		/* Down but lo, so that no carrier comes and goes between two reads. */
		ASSERT_EQ(
		    system("ip link add va type veth peer name vb && "
		           "ip link add vc type veth peer name vd && "
		           "ip link add hi index 300 type veth peer name hj && "
		           "ip link set dev va address 02:00:00:00:00:0a && "
		           "ip link set dev vb address 02:00:00:00:00:0b && "
		           "ip link set dev vd address 02:00:00:00:00:0d && "
		           "ip link set dev hi address 02:00:00:00:03:00 && "
		           "ip link property add dev va altname va-alt && ip link set lo up && "
		           "ip addr add 127.3.0.1/16 dev va && ip addr add 127.4.0.1/24 dev va && "
		           "ip addr add 127.5.0.1/8 dev hi"),
		    0);
		dumps_ = rtnl_init(nullptr);
		ASSERT_NE(dumps_, nullptr);
	}
	void TearDown() override
	{
		talloc_free(dumps_);
		talloc_free(rtnl_);
		probe_state_test::TearDown();
	}
	/* Configures `names` and makes the client as the poll does. */
	void configure(const std::vector<const char *> &names)
	{
		for (const char *n : names)
			ASSERT_NE(netdev_add(g_oss, n), nullptr) << n;
		rtnl_ = rtnl_init(nullptr);
		ASSERT_NE(rtnl_, nullptr);
	}
	/* The probe's devices, and how many requests it sent for them. */
	std::string probe_report(unsigned int *requests)
	{
		struct value_node *devices = value_node_add(nullptr, "netdev", nullptr);
		const uint32_t seq = rtnl_->next_seq;

		rtnl_update_devices(rtnl_, devices);
		*requests = rtnl_->next_seq - seq;
		std::string s = render_devices(devices);
		value_node_del(devices);
		return s;
	}
	std::string dumps_report()
	{
		struct value_node *devices = value_node_add(nullptr, "netdev", nullptr);

		EXPECT_EQ(rtnl_update_link(dumps_, devices), 0);
		EXPECT_EQ(rtnl_update_addr(dumps_, devices), 0);
		std::string s = render_devices(devices);
		value_node_del(devices);
		return s;
	}

	struct rtnl_client_state *dumps_ = nullptr, *rtnl_ = nullptr;
};

TEST_F(rtnl_requests, report_as_the_dumps_whichever_way_the_devices_are_read)
{
	struct {
		const char *why;
		std::vector<const char *> names;
		bool index_order; /* as if the kernel dumped in ifindex order */
		unsigned int requests;
		const char *report;
	} const cases[] = {
	    {"one device: its link, then its addresses only",
	     {"va"},
	     true,
	     2,
	     "va#3 hwaddr=02:00:00:00:00:0a running=false up=false ip=127.3.0.1/16\n"},
	    {"one device that does not exist: no address dump, no error", {"nosuch0"}, true, 1, ""},
	    {"an alternative name finds the device, whose own name is not configured",
	     {"va-alt"},
	     true,
	     1,
	     ""},
	    {"configuration order is not report order; a missing device is left out",
	     {"vd", "lo", "nosuch0", "vb"},
	     false,
	     5,
	     "lo#1 hwaddr=00:00:00:00:00:00 running=true up=true ip=127.0.0.1/8\n"
	     "vb#2 hwaddr=02:00:00:00:00:0b running=false up=false\nvd#4 hwaddr=02:00:00:00:00:0d "
	     "running=false up=false\n"},
	    {"a device and its alternative name: reported once",
	     {"va-alt", "va"},
	     false,
	     3,
	     "va#3 hwaddr=02:00:00:00:00:0a running=false up=false ip=127.3.0.1/16\n"},
	    {"ifindex 300 on a kernel that dumps by ifindex: sorted answers",
	     {"hi", "va"},
	     true,
	     3,
	     "va#3 hwaddr=02:00:00:00:00:0a running=false up=false ip=127.3.0.1/16\n"
	     "hi#300 hwaddr=02:00:00:00:03:00 running=false up=false ip=127.5.0.1/8\n"},
	    {"ifindex 300 on a kernel that dumps by hash buckets: the link dump after all",
	     {"hi", "va"},
	     false,
	     4,
	     "va#3 hwaddr=02:00:00:00:00:0a running=false up=false ip=127.3.0.1/16\n"
	     "hi#300 hwaddr=02:00:00:00:03:00 running=false up=false ip=127.5.0.1/8\n"},
	    {"ifindex 300 alone needs no order",
	     {"hi"},
	     false,
	     2,
	     "hi#300 hwaddr=02:00:00:00:03:00 running=false up=false ip=127.5.0.1/8\n"},
	    {"more than four devices: both dumps",
	     {"lo", "va", "vb", "vc", "vd"},
	     false,
	     2,
	     nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		configure(c.names);
		rtnl_->links_in_index_order = c.index_order;
		EXPECT_EQ(rtnl_->filters_addresses, c.names.size() == 1);

		testing::internal::CaptureStderr();
		unsigned int requests = 0;
		const std::string probe = probe_report(&requests);
		const std::string dumps = dumps_report();
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		EXPECT_EQ(probe, dumps);
		EXPECT_EQ(requests, c.requests);
		if (c.report) {
			EXPECT_EQ(probe, c.report);
		}

		talloc_free(rtnl_);
		rtnl_ = nullptr;
		hwatch_rtnl_reset(g_oss);
	}
}

TEST_F(rtnl_socket, is_closed_on_exec)
{
	/* Anything the monitor starts (shell commands) must not inherit the socket. */
	struct rtnl_client_state *rtnl = rtnl_init(nullptr);
	ASSERT_NE(rtnl, nullptr);

	const int flags = fcntl(mnl_socket_get_fd(rtnl->nl), F_GETFD);
	EXPECT_NE(flags, -1);
	EXPECT_TRUE(flags & FD_CLOEXEC);

	talloc_free(rtnl);
}

} // namespace
