/* Test helper: TCP peers on 127.0.0.1 for the stream client and the OpenVPN probe's tests. */
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

/* A descriptor closed at scope end. */
class unique_fd
{
      public:
	explicit unique_fd(int fd = -1) : fd_(fd) {}
	~unique_fd() { reset(); }
	unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
	unique_fd &operator=(unique_fd &&other) noexcept
	{
		if (this != &other)
			reset(other.release());
		return *this;
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;

	int get() const { return fd_; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

      private:
	int fd_;
};

/* A TCP socket bound to 127.0.0.1 on a port the kernel picks (or on `want_port`). Until listen()
 * it refuses every connection while keeping the port, so a test can make a peer appear later on
 * the same port. */
struct loopback_server {
	unique_fd fd;
	uint16_t port = 0;

	explicit loopback_server(uint16_t want_port = 0)
	{
		struct sockaddr_in sin = {};
		socklen_t len = sizeof(sin);
		int on = 1;

		fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sin.sin_family = AF_INET;
		sin.sin_port = htons(want_port);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
		    getsockname(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), &len) == 0)
			port = ntohs(sin.sin_port);
	}
	bool listen(int backlog = 8) { return ::listen(fd.get(), backlog) == 0; }
	/* The next connection, or an invalid descriptor when none came within `timeout`. */
	unique_fd accept_within(std::chrono::milliseconds timeout)
	{
		struct pollfd pfd = {fd.get(), POLLIN, 0};

		if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
			return unique_fd();
		return unique_fd(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
	}
	/* True when a connection is waiting to be accepted, now or within `wait`. */
	bool connection_pending(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
	{
		struct pollfd pfd = {fd.get(), POLLIN, 0};

		return poll(&pfd, 1, static_cast<int>(wait.count())) == 1;
	}
};

/* A blocking connection to 127.0.0.1:`port`, retried until it is accepted or `timeout` has
 * passed (then an invalid descriptor). */
inline unique_fd connect_within(uint16_t port, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	do {
		unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0)
			return fd;
		usleep(100000);
	} while (std::chrono::steady_clock::now() < deadline);
	return unique_fd();
}

/* Waits up to `timeout` for data and appends what one read gives; false at the end of the stream,
 * on an error or when nothing came. */
inline bool read_some(int fd, std::string &into, std::chrono::milliseconds timeout)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	char buf[4096];

	if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
		return false;
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n <= 0)
		return false;
	into.append(buf, static_cast<size_t>(n));
	return true;
}

/* Writes all of `data` (blocking). */
inline bool write_all(int fd, const std::string &data)
{
	size_t done = 0;

	while (done < data.size()) {
		ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}
