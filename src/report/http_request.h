/* The requests of the metrics endpoint without its sockets: where a request head ends, what it
 * asks for, and the reply to it as bytes. The endpoint (report_http) only moves these bytes, so
 * the handling of a request is tested on canned heads. */
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

/* The most bytes a request head may have, its blank line included. */
constexpr size_t HTTP_HEAD_MAX = 8192;

/* Where the head at the start of `data` ends: the offset just past its blank line (CRLF or a
 * bare LF), or 0 while it has not come. `searched` is how many bytes an earlier call had: the
 * search takes up from there, so that a head that comes a byte at a time is read once. */
size_t http_head_end(std::string_view data, size_t searched);

/* One reply: its status line and header fields through the blank line, its body, and whether the
 * connection ends after it. The body is a static text or lies in `exposition`, which keeps it
 * alive while it is sent although a later cycle has made a newer one. */
struct http_reply {
	std::string head;
	std::string_view body;
	std::shared_ptr<const std::string> exposition;
	bool close;
};

/* Makes the reply to the request head `head` (as http_head_end delimited it): GET and HEAD of
 * /metrics (`exposition`, the latest cycle's, or 503 while there is none yet) and of / (a page
 * linking /metrics); 404 for other paths, 405 for other methods, 400 for a malformed head or an
 * HTTP/1.1 one without Host, 505 for another major version. `now` dates it. */
void http_reply_to(struct http_reply *reply, std::string_view head,
                   const std::shared_ptr<const std::string> &exposition, time_t now);
/* Makes the reply to a head that has not ended within HTTP_HEAD_MAX bytes: 431, and the end of
 * the connection. */
void http_reply_too_large(struct http_reply *reply, time_t now);
