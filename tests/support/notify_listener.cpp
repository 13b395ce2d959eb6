/* Test helper: the service manager's end of the notify socket (see notify_listener.h). */
#include "notify_listener.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

notify_listener::notify_listener(const std::string &name) : name_(name)
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	// Copying one byte less than the array holds leaves the last byte of the zeroed address as the
	// terminating NUL.
	name.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
	socklen_t len = sizeof(addr);
	if (name[0] == '@') {
		addr.sun_path[0] = '\0';
		// Every byte within the length counts in an abstract name, so the padding must stay out of
		// it: "@abc" gives the offset of sun_path plus 4, a NUL and "abc".
		len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
	}
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len), 0) << strerror(errno);
}

notify_listener::~notify_listener()
{
	close(fd_);
}

std::string notify_listener::next(std::chrono::milliseconds timeout)
{
	struct pollfd pfd = {fd_, POLLIN, 0};
	char buf[256];
	if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
		return "(none)";
	// One recv() takes one datagram, so messages sent in quick succession come back one per call.
	const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
	return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}
