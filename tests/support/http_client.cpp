/* Test helper: a plain HTTP/1.x client on the loopback. */
#include "http_client.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <strings.h>

using steady = std::chrono::steady_clock;

// A colon in `host` selects IPv6, since no dotted IPv4 address has one. A failed socket() needs no
// check of its own, because connect() on descriptor -1 fails too.
unique_fd tcp_connect(const std::string &host, uint16_t port)
{
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};
	const bool v6 = host.find(':') != std::string::npos;
	unique_fd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	int rc;

	if (v6) {
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(port);
		inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr);
		rc = connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
	} else {
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
		rc = connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	}
	// The explicit move is needed: `fd` inside a conditional expression is not moved implicitly,
	// and unique_fd cannot be copied.
	return rc == 0 ? std::move(fd) : unique_fd();
}

// The search starts at the first CRLF, so the status line is never taken for a field; the first
// match wins.
std::string http_field(const std::string &head, const std::string &name)
{
	size_t line = head.find("\r\n");

	while (line != std::string::npos && line + 2 < head.size()) {
		const size_t start = line + 2;
		const size_t end = head.find("\r\n", start);
		const std::string field = head.substr(start, end - start);
		const size_t colon = field.find(':');

		// Comparing the colon's position with the name's length rules out prefixes:
		// "Content-Length: 5" has its colon at 14, the length of the name, and the value starts at
		// 16.
		if (colon == name.size() && strncasecmp(field.c_str(), name.c_str(), colon) == 0)
			return field.substr(field.find_first_not_of(' ', colon + 1));
		line = end;
	}
	return "";
}

// One deadline covers head and body. On failure the status stays 0, and the bytes read so far
// remain in `pending`.
http_response http_read_response(int fd, std::string &pending, bool to_head,
                                 std::chrono::milliseconds timeout)
{
	const auto deadline = steady::now() + timeout;
	http_response r;
	auto left = [&] {
		return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
		                                                             steady::now());
	};

	size_t end;
	while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
		if (left().count() <= 0 || !read_some(fd, pending, left()))
			return r;
	}
	const std::string head = pending.substr(0, end + 4);
	const std::string field = http_field(head, "Content-Length");
	size_t length = to_head ? 0 : strtoul(field.c_str(), nullptr, 10);
	if (!to_head && field.empty()) {
		while (left().count() > 0 && read_some(fd, pending, left())) {
		}
		// read_some() returns false both at the end of the stream and on a time-out; only the
		// remaining time tells a finished body from one cut short.
		if (left().count() <= 0)
			return r;
		length = pending.size() - head.size();
	}
	while (pending.size() < head.size() + length) {
		if (left().count() <= 0 || !read_some(fd, pending, left()))
			return r;
	}
	r.head = head;
	r.body = pending.substr(head.size(), length);
	r.status = atoi(head.substr(head.find(' ') + 1).c_str());
	// Bytes after the body belong to the next response on this connection, so they stay for the
	// next call.
	pending.erase(0, head.size() + length);
	return r;
}

http_response http_get(uint16_t port, const std::string &target, std::chrono::milliseconds timeout,
                       const std::string &host, const std::string &version)
{
	const unique_fd fd = tcp_connect(host, port);
	std::string pending;

	if (fd.get() < 0 || !write_all(fd.get(), "GET " + target + " " + version + "\r\nHost: " +
	                                             host + "\r\nConnection: close\r\n\r\n"))
		return {};
	return http_read_response(fd.get(), pending, false, timeout);
}

// The deadline is fixed once, so a peer that keeps sending cannot prolong the wait. poll() also
// wakes for a hang-up or an error, which read() then reports as 0 or -1.
bool peer_closes_within(int fd, std::chrono::milliseconds timeout)
{
	const auto deadline = steady::now() + timeout;
	char buf[4096];

	for (;;) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
		struct pollfd pfd = {fd, POLLIN, 0};

		if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1)
			return false;
		if (read(fd, buf, sizeof(buf)) <= 0)
			return true;
	}
}
