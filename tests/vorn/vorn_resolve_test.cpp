/* Tests of name resolution in the runtime library: the socket set-up with a name that does not
 * resolve, and the c-ares look-ups run by the main loop or waited for with a bound. Each test
 * resolves in a private network namespace that has only lo, with a private /etc, so that no
 * query can leave the machine. */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include "private_dns.h"
#include "main_loop.h"
#include "vorn/resolve.h"
#include "vorn/socket.h"

using namespace std::chrono_literals;

namespace
{

/* Exit statuses of the child when it cannot isolate itself, before any look-up. */
enum isolation_failure { UNSHARE_FAILED = 250, PRIVATE_ETC_FAILED };
/* Exit status of the child when the call unexpectedly returned a socket. */
constexpr int GOT_SOCKET = 253;

TEST(sock_init_resolve_test, unresolvable_name_fails_with_enxio)
{
	REQUIRE_NETNS();

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) != 0)
			_exit(UNSHARE_FAILED);
		if (!enter_private_etc({{"nsswitch.conf", "hosts: files\n"}}).empty())
			_exit(PRIVATE_ETC_FAILED);
		/* Not a dotted quad (300 > 255), so it is looked up as a name. */
		errno = 0;
		int fd = vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "300.1.1.1", 4711, 5);
		_exit(fd >= 0 ? GOT_SOCKET : errno);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_LT(WEXITSTATUS(status), UNSHARE_FAILED)
	    << "isolation failed: " << WEXITSTATUS(status);
	EXPECT_EQ(WEXITSTATUS(status), ENXIO) << strerror(WEXITSTATUS(status));
}

/* The descriptors open now, without the one that reading the list takes. */
std::set<int> open_descriptors()
{
	std::set<int> fds;

	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
		fds.insert(std::stoi(entry.path().filename()));
	for (auto it = fds.begin(); it != fds.end();)
		it = fcntl(*it, F_GETFD) < 0 ? fds.erase(it) : std::next(it);
	return fds;
}

/* What the look-up's callback was given. */
struct outcome {
	int calls = 0;
	int outside_loop = 0;
	std::string addr;
	std::string error;
};

bool in_main_loop;

void note_outcome(void *data, const char *addr, const char *error)
{
	auto *o = static_cast<struct outcome *>(data);

	o->calls++;
	if (!in_main_loop)
		o->outside_loop++;
	o->addr = addr ? addr : "";
	o->error = error ? error : "";
}

const char timed_out[] = "Timeout while contacting DNS servers";

class resolver_test : public private_dns_test
{
      protected:
	void prepare() override
	{
		dns->add("vpnhost.example", "127.0.0.5");
		fds_before = open_descriptors();
		talloc_enable_null_tracking();
		ctx = talloc_new(nullptr);
	}
	void TearDown() override
	{
		talloc_free(ctx);
		talloc_disable_null_tracking();
	}

	bool run_until_called(std::chrono::milliseconds timeout = 5s)
	{
		return run_main_loop_until([&] { return got.calls > 0; }, timeout, &in_main_loop);
	}

	/* After a look-up has ended or been dropped: its sockets are closed and its timer gone. */
	void expect_nothing_left(const char *why)
	{
		EXPECT_EQ(open_descriptors(), fds_before) << why;
		EXPECT_EQ(vorn_timers_next_ms(), -1) << why;
	}

	std::set<int> fds_before;
	void *ctx = nullptr;
	struct outcome got;
};

TEST_F(resolver_test, SilentServerTimesOutThroughTheLoopsSocketAndTimer)
{
	struct vorn_resolver *res = vorn_resolver_create(ctx, 200, 2);
	ASSERT_NE(res, nullptr);

	ASSERT_EQ(vorn_resolver_lookup(res, "vpnhost.example", note_outcome, &got), 0);
	EXPECT_EQ(vorn_resolver_lookup(res, "vpnhost.example", note_outcome, &got), -EBUSY);
	std::set<int> during = open_descriptors();
	for (int fd : fds_before)
		during.erase(fd);
	ASSERT_EQ(during.size(), 1u) << "the query's socket";
	EXPECT_TRUE(fcntl(*during.begin(), F_GETFD) & FD_CLOEXEC) << "not inherited by programs";
	const int next = vorn_timers_next_ms();
	EXPECT_GE(next, 0) << "c-ares's time-out is a timer of the loop";
	EXPECT_LE(next, 200);

	ASSERT_TRUE(run_until_called());
	EXPECT_EQ(got.calls, 1);
	EXPECT_EQ(got.outside_loop, 0);
	EXPECT_EQ(got.addr, "");
	EXPECT_EQ(got.error, timed_out);
	EXPECT_EQ(dns->queries(), 2u) << "one query per try";
	expect_nothing_left("after the time-out");

	/* The resolver serves the next look-up. */
	dns->set_mode(dns_peer::ANSWER);
	got = {};
	ASSERT_EQ(vorn_resolver_lookup(res, "vpnhost.example", note_outcome, &got), 0);
	ASSERT_TRUE(run_until_called());
	EXPECT_EQ(got.addr, "127.0.0.5");
	expect_nothing_left("after the answer");
}

TEST_F(resolver_test, OutcomesAreHandedOnFromTheLoopOnly)
{
	struct lookup_case {
		const char *why;
		dns_peer::mode_type mode;
		const char *name;
		const char *addr;
		const char *error;
	};
	const lookup_case cases[] = {
	    {"the name server answers", dns_peer::ANSWER, "vpnhost.example", "127.0.0.5", ""},
	    {"the hosts file has it: known before the lookup call returns", dns_peer::SILENT,
	     "localhost", "127.0.0.1", ""},
	    {"no such name", dns_peer::ANSWER, "nosuch.example", "", "Domain name not found"},
	    {"the server refuses", dns_peer::REFUSE, "vpnhost.example", "",
	     "Could not contact DNS servers"},
	};

	for (const lookup_case &c : cases) {
		SCOPED_TRACE(c.why);
		struct vorn_resolver *res = vorn_resolver_create(ctx, 1000, 1);
		dns->set_mode(c.mode);
		got = {};
		ASSERT_EQ(vorn_resolver_lookup(res, c.name, note_outcome, &got), 0);
		EXPECT_EQ(got.calls, 0) << "no callback from inside the lookup call";
		ASSERT_TRUE(run_until_called());
		EXPECT_EQ(got.outside_loop, 0);
		EXPECT_EQ(got.addr, c.addr);
		EXPECT_EQ(got.error, c.error);
		expect_nothing_left(c.why);
		talloc_free(res);
	}
}

TEST_F(resolver_test, FreeingTheOwnerDropsTheLookUpWithoutCallback)
{
	void *owner = talloc_new(ctx);
	struct vorn_resolver *res = vorn_resolver_create(owner, 1000, 2);

	ASSERT_EQ(vorn_resolver_lookup(res, "vpnhost.example", note_outcome, &got), 0);
	ASSERT_TRUE(run_main_loop_until([&] { return dns->queries() > 0; }, 5s));
	talloc_free(owner);
	expect_nothing_left("after the free");
	EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "nothing of the resolver is left";
	run_main_loop_until([] { return false; }, 300ms, &in_main_loop);
	EXPECT_EQ(got.calls, 0);
}

TEST_F(resolver_test, WaitEndsAtItsTimeOutAndNeedsNoServerForAnAddress)
{
	struct wait_case {
		const char *why;
		const char *host;
		const char *addr;
		const char *error;
		dns_peer::mode_type mode;
		int rc;
		bool asks; /* the name server gets a query */
	};
	const wait_case cases[] = {
	    {"a dotted address is taken as it is", "127.0.0.9", "127.0.0.9", nullptr,
	     dns_peer::SILENT, 0, false},
	    {"the name server answers", "vpnhost.example", "127.0.0.5", nullptr, dns_peer::ANSWER,
	     0, true},
	    {"a silent server: the wait's own limit", "vpnhost.example", "", timed_out,
	     dns_peer::SILENT, -ETIMEDOUT, true},
	    {"no such name", "nosuch.example", "", "Domain name not found", dns_peer::ANSWER,
	     -ENXIO, true},
	};

	for (const wait_case &c : cases) {
		SCOPED_TRACE(c.why);
		char addr[INET_ADDRSTRLEN] = "";
		const char *why = nullptr;
		dns->set_mode(c.mode);
		const unsigned queries = dns->queries();

		EXPECT_EQ(vorn_resolve_wait(c.host, 300, addr, &why), c.rc);
		if (c.rc == 0)
			EXPECT_STREQ(addr, c.addr);
		else
			EXPECT_STREQ(why, c.error);
		EXPECT_EQ(dns->queries() > queries, c.asks);
		expect_nothing_left(c.why);
	}
}

} // namespace
