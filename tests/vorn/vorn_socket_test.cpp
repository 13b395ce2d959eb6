/* Tests of the socket set-up against listeners on 127.0.0.1. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn/socket.h"

/* Closes the descriptor at scope end. */
struct fd_guard {
	int fd;
	explicit fd_guard(int f) : fd(f) {}
	// A negative number, as a failed vorn_sock_init or accept gives, is skipped, so a test can
	// build the guard first and check fd afterwards.
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
	// Two guards with one number would close it twice, and the second close could hit a descriptor
	// opened in between.
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
};

// Tests bind to port 0, which lets the kernel pick a free port, and learn the number here. If
// getsockname fails, the zeroed address makes the result 0.
static uint16_t local_port(int fd)
{
	struct sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len), 0);
	return ntohs(sin.sin_port);
}

static int int_option(int fd, int level, int name)
{
	// Starts at -1 so that a failed getsockopt cannot pass for an option that is 0 or 1.
	int value = -1;
	socklen_t len = sizeof(value);
	EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
	return value;
}

TEST(sock_init_test, bind_makes_a_listening_reusable_close_on_exec_socket)
{
	fd_guard lsn(
	    vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", 0, VORN_SOCK_F_BIND));
	ASSERT_GE(lsn.fd, 0) << strerror(errno);
	EXPECT_EQ(int_option(lsn.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
	EXPECT_EQ(int_option(lsn.fd, SOL_SOCKET, SO_REUSEADDR), 1);
	EXPECT_TRUE(fcntl(lsn.fd, F_GETFD) & FD_CLOEXEC);
	EXPECT_FALSE(fcntl(lsn.fd, F_GETFL) & O_NONBLOCK);
	EXPECT_NE(local_port(lsn.fd), 0);

	/* A datagram socket is bound but not put to listen, which it cannot do. */
	fd_guard udp(
	    vorn_sock_init(AF_INET, SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", 0, VORN_SOCK_F_BIND));
	ASSERT_GE(udp.fd, 0) << strerror(errno);
	EXPECT_NE(local_port(udp.fd), 0);
}

TEST(sock_init_test, nonblocking_connect_in_progress_counts_as_success)
{
	fd_guard lsn(
	    vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", 0, VORN_SOCK_F_BIND));
	ASSERT_GE(lsn.fd, 0);
	const uint16_t port = local_port(lsn.fd);

	/* 5 is what the control client passes: connect on a non-blocking socket. */
	fd_guard cli(vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", port, 5));
	ASSERT_GE(cli.fd, 0) << strerror(errno);
	EXPECT_TRUE(fcntl(cli.fd, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(cli.fd, F_GETFD) & FD_CLOEXEC);

	struct pollfd pfd = {cli.fd, POLLOUT, 0};
	// A connect in progress ends by making the socket writable, whether it succeeded or failed, so
	// SO_ERROR has to tell the two apart.
	ASSERT_EQ(poll(&pfd, 1, 5000), 1);
	EXPECT_EQ(int_option(cli.fd, SOL_SOCKET, SO_ERROR), 0);

	// The handshake is complete by now, so this accept on a blocking listener finds the connection
	// waiting.
	fd_guard srv(accept(lsn.fd, nullptr, nullptr));
	ASSERT_GE(srv.fd, 0);
	ASSERT_EQ(write(cli.fd, "abc", 3), 3);
	// One byte longer than the message and zeroed, so the three bytes read are a terminated
	// string.
	char buf[4] = {};
	EXPECT_EQ(read(srv.fd, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "abc");
}

TEST(sock_init_test, failures_return_minus_one_with_the_reason_in_errno)
{
	/* A bound port that does not listen: nobody else can take it, and connects are refused. */
	fd_guard idle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	// The port stays 0 here, so the kernel chooses one, and local_port reads it back after the
	// bind.
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(idle.fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	const uint16_t closed_port = local_port(idle.fd);

	fd_guard lsn(
	    vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", 0, VORN_SOCK_F_BIND));
	ASSERT_GE(lsn.fd, 0);
	const uint16_t busy_port = local_port(lsn.fd);

	struct {
		uint16_t port;
		unsigned int flags;
		int err;
		const char *why;
	} const cases[] = {
	    {closed_port, VORN_SOCK_F_CONNECT, ECONNREFUSED, "blocking connect, nobody listens"},
	    {busy_port, VORN_SOCK_F_BIND, EADDRINUSE, "SO_REUSEADDR does not share a listener"},
	    {busy_port, VORN_SOCK_F_CONNECT | VORN_SOCK_F_BIND, EINVAL, "connect and bind at once"},
	};
	for (const auto &c : cases) {
		// Cleared so that an error left by the case before cannot satisfy the check below.
		errno = 0;
		int fd =
		    vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "127.0.0.1", c.port, c.flags);
		EXPECT_EQ(fd, -1) << c.why;
		EXPECT_EQ(errno, c.err) << c.why << ": " << strerror(errno);
		// Reached with an open socket only when the expectation above has failed; closing it keeps
		// it from disturbing the next cases.
		if (fd >= 0)
			close(fd);
	}
}
