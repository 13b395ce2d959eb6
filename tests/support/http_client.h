/* Test helper: a plain HTTP/1.x client on the loopback, for the monitor's metrics endpoint and for
 * the servers the tests start (Prometheus, node_exporter). */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "loopback.h"

/* One response as it came. */
struct http_response {
	int status = 0;   /* the status code; 0 when no whole response came */
	std::string head; /* the status line and the header fields, through the blank line */
	std::string body;
};

/* A blocking TCP connection to `host` (a numeric IPv4 or IPv6 address) and `port`, or an invalid
 * descriptor when it is refused. */
unique_fd tcp_connect(const std::string &host, uint16_t port);
/* Reads one response from `fd` within `timeout`. `pending` holds what was read beyond the
 * previous response on the connection, and then what was read beyond this one. The body is as
 * long as Content-Length says, none for a reply to HEAD (`to_head`), or without Content-Length
 * all that comes until the server closes the connection. */
http_response http_read_response(int fd, std::string &pending, bool to_head,
                                 std::chrono::milliseconds timeout);
/* GET `target` from `host`:`port` on a connection of its own ("Connection: close"), as
 * `version` (HTTP/1.0 keeps a server from sending its body in chunks). */
http_response http_get(uint16_t port, const std::string &target,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       const std::string &host = "127.0.0.1",
                       const std::string &version = "HTTP/1.1");
/* The value of the header field `name` (any case) in a response's head; "" when it has none. */
std::string http_field(const std::string &head, const std::string &name);
/* True when the peer ends the connection `fd` (end of file or a reset) within `timeout`; what it
 * sends before is read and dropped. */
bool peer_closes_within(int fd, std::chrono::milliseconds timeout);
