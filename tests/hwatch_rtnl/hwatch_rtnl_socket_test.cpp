/* Dumps of the network device probe on a real rtnetlink socket, in a private network namespace:
 * a dump must read only its own replies, whatever an earlier dump left unread on the socket; the
 * socket is not inherited by programs the monitor starts. */
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>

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

	ASSERT_NE(netdev_create(g_oss, "lo"), nullptr);
	ASSERT_NE(netdev_create(g_oss, "v100b"), nullptr);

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

	mnl_socket_close(rtnl->nl);
	talloc_free(rtnl);
}

TEST_F(rtnl_socket, is_closed_on_exec)
{
	/* Anything the monitor starts (shell commands) must not inherit the socket. */
	struct rtnl_client_state *rtnl = rtnl_init(nullptr);
	ASSERT_NE(rtnl, nullptr);

	const int flags = fcntl(mnl_socket_get_fd(rtnl->nl), F_GETFD);
	EXPECT_NE(flags, -1);
	EXPECT_TRUE(flags & FD_CLOEXEC);

	mnl_socket_close(rtnl->nl);
	talloc_free(rtnl);
}

} // namespace
