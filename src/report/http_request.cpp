/* The requests of the metrics endpoint: a request head is read strictly (one request line of
 * three words, header fields of a token, a colon and a value, no folded lines, no bare CR or NUL)
 * and only what the endpoint needs is taken from it: the method, the path, the version, Host,
 * Connection and whether a body follows. Anything else malformed is 400, and the connection
 * ends. */
#include "http_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{

enum class http_method { get, head, other };

/* What the endpoint takes from a well-formed request head. */
struct http_request {
	http_method method;
	std::string_view path; /* the target without its query */
	bool http10;           /* HTTP/1.0: the connection ends unless it asks to be kept */
	bool keep_alive;       /* the client lets the connection stay open after the reply */
	bool has_body;         /* a body follows the head (not read: the connection ends) */
};

/* The status texts of the replies, each followed by a newline: that text is the body of the
 * replies that have no other. */
struct http_status {
	int code;
	const char *text;
};
constexpr http_status statuses[] = {
    {200, "OK\n"},
    {400, "Bad Request\n"},
    {404, "Not Found\n"},
    {405, "Method Not Allowed\n"},
    {431, "Request Header Fields Too Large\n"},
    {503, "Service Unavailable\n"},
    {505, "HTTP Version Not Supported\n"},
};

constexpr char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char html_type[] = "text/html; charset=utf-8";
constexpr char text_type[] = "text/plain; charset=utf-8";

constexpr char index_page[] = "<!DOCTYPE html>\n"
                              "<html><head><title>hostwatch</title></head>\n"
                              "<body><h1>hostwatch</h1>\n"
                              "<p><a href=\"/metrics\">Metrics</a></p>\n"
                              "</body></html>\n";

std::string_view status_text(int code)
{
	const http_status *const s =
	    std::find_if(std::begin(statuses), std::end(statuses),
	                 [code](const http_status &status) { return status.code == code; });

	return s != std::end(statuses) ? s->text : "Internal Server Error\n";
}

/* A character of a token (a method, a field name, a Connection option). */
bool is_tchar(unsigned char c)
{
	return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
	       (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(std::string_view s)
{
	return !s.empty() &&
	       std::all_of(s.begin(), s.end(), [](char c) { return is_tchar((unsigned char)c); });
}

bool equals_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_ows(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

/* Takes the next line off `head`, without its LF or CRLF; false when no whole line is left or the
 * line holds a CR elsewhere or a NUL. */
bool next_line(std::string_view &head, std::string_view *line)
{
	const size_t lf = head.find('\n');

	if (lf == std::string_view::npos)
		return false;
	*line = head.substr(0, lf);
	head.remove_prefix(lf + 1);
	if (!line->empty() && line->back() == '\r')
		line->remove_suffix(1);
	return line->find('\r') == std::string_view::npos &&
	       line->find('\0') == std::string_view::npos;
}

/* The path of a target in origin form (/path?query) or absolute form (http://host/path); empty
 * for any other. */
std::string_view target_path(std::string_view target)
{
	if (target.front() != '/') {
		const size_t scheme = target.find("://");

		if (scheme == std::string_view::npos ||
		    !(equals_nocase(target.substr(0, scheme), "http") ||
		      equals_nocase(target.substr(0, scheme), "https")))
			return {};
		const size_t slash = target.find('/', scheme + 3);
		target = slash == std::string_view::npos ? "/" : target.substr(slash);
	}
	return target.substr(0, target.find('?'));
}

/* Reads the request line "METHOD TARGET HTTP/D.D": 0, 400, or 505 for another major version. */
int parse_request_line(std::string_view line, http_request *req)
{
	const size_t sp1 = line.find(' ');
	const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);

	if (sp2 == std::string_view::npos)
		return 400;
	const std::string_view method = line.substr(0, sp1);
	const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
	const std::string_view version = line.substr(sp2 + 1);

	if (!is_token(method) || target.empty() ||
	    std::any_of(target.begin(), target.end(),
	                [](char c) { return (unsigned char)c <= ' ' || c == 0x7f; }))
		return 400;
	if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
	    version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
		return 400;
	if (version[5] != '1')
		return 505;
	req->method = method == "GET"    ? http_method::get
	              : method == "HEAD" ? http_method::head
	                                 : http_method::other;
	req->http10 = version[7] == '0';
	req->path = target == "*" ? target : target_path(target);
	return req->path.empty() ? 400 : 0;
}

/* The options of a Connection field: close and keep-alive count. */
void read_connection_options(std::string_view value, bool *close, bool *keep_alive)
{
	while (!value.empty()) {
		const size_t comma = value.find(',');
		const std::string_view option = trim_ows(value.substr(0, comma));

		if (equals_nocase(option, "close"))
			*close = true;
		else if (equals_nocase(option, "keep-alive"))
			*keep_alive = true;
		value =
		    comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
	}
}

/* Reads a whole head: 0 when it is well-formed, else the status of the reply (400, 505). */
int parse_request(std::string_view head, http_request *req)
{
	bool close = false, keep_alive = false;
	unsigned int hosts = 0;
	std::string_view line;
	int status;

	/* Empty lines before the request line are tolerated, as a client may send one after the
	 * body of its previous request. */
	while (head.starts_with("\r\n") || head.starts_with("\n"))
		head.remove_prefix(head.front() == '\r' ? 2 : 1);
	if (!next_line(head, &line))
		return 400;
	status = parse_request_line(line, req);
	if (status != 0)
		return status;

	req->has_body = false;
	while (next_line(head, &line) && !line.empty()) {
		const size_t colon = line.find(':');

		/* A folded line (one starting with a blank) and a blank before the colon are
		 * refused, as a field name must be a token. */
		if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
			return 400;
		const std::string_view name = line.substr(0, colon);
		const std::string_view value = trim_ows(line.substr(colon + 1));

		if (equals_nocase(name, "Host")) {
			hosts++;
		} else if (equals_nocase(name, "Connection")) {
			read_connection_options(value, &close, &keep_alive);
		} else if (equals_nocase(name, "Content-Length")) {
			if (value.empty() || value.find_first_not_of("0123456789") != value.npos)
				return 400;
			if (value.find_first_not_of('0') != value.npos)
				req->has_body = true;
		} else if (equals_nocase(name, "Transfer-Encoding")) {
			req->has_body = true;
		}
	}
	/* The head ends with its blank line: a line left unread was malformed. */
	if (!line.empty() || !head.empty())
		return 400;
	if (hosts > 1 || (hosts == 0 && !req->http10))
		return 400;
	req->keep_alive = !close && (!req->http10 || keep_alive);
	return 0;
}

/* Appends the Date field's value for `now`: an IMF-fixdate, in English whatever the locale. */
void append_date(std::string &out, time_t now)
{
	static const char days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	struct tm tm;
	char buf[40];

	if (!gmtime_r(&now, &tm))
		return;
	snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
	         tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
	         tm.tm_sec);
	out.append(buf);
}

/* Makes the reply of status `code` whose body is `body` of the type `type`; a reply to HEAD
 * (`with_body` false) has the same fields and no body. An HTTP/1.0 client that asked to keep the
 * connection is told that it is kept. */
void make_reply(http_reply *reply, int code, const char *type, std::string_view body,
                bool with_body, bool close, bool http10, time_t now)
{
	const std::string_view text = status_text(code);
	std::string &h = reply->head;

	h.assign("HTTP/1.1 ");
	h.append(std::to_string(code));
	h.push_back(' ');
	h.append(text.substr(0, text.size() - 1));
	h.append("\r\nDate: ");
	append_date(h, now);
	h.append("\r\nContent-Type: ");
	h.append(type);
	h.append("\r\nContent-Length: ");
	h.append(std::to_string(body.size()));
	h.append("\r\n");
	if (code == 405)
		h.append("Allow: GET, HEAD\r\n");
	if (close)
		h.append("Connection: close\r\n");
	else if (http10)
		h.append("Connection: keep-alive\r\n");
	h.append("\r\n");
	reply->body = with_body ? body : std::string_view();
	reply->close = close;
}

/* Makes a reply whose body is its status text. */
void make_status_reply(http_reply *reply, int code, bool with_body, bool close, bool http10,
                       time_t now)
{
	make_reply(reply, code, text_type, status_text(code), with_body, close, http10, now);
}

} // namespace

size_t http_head_end(std::string_view data, size_t searched)
{
	/* The blank line ends the head: LF CRLF or LF LF, of which the first byte may be among the
	 * two last already searched. */
	for (size_t i = searched > 2 ? searched - 2 : 0; i < data.size(); i++) {
		if (data[i] != '\n')
			continue;
		if (i + 1 < data.size() && data[i + 1] == '\n')
			return i + 2;
		if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')
			return i + 3;
	}
	return 0;
}

void http_reply_to(struct http_reply *reply, std::string_view head,
                   const std::shared_ptr<const std::string> &exposition, time_t now)
{
	http_request req = {};
	const int status = parse_request(head, &req);

	reply->exposition.reset();
	if (status != 0) {
		make_status_reply(reply, status, true, true, false, now);
		return;
	}
	/* A body that is not read would be taken for the next request: the connection ends. */
	const bool close = !req.keep_alive || req.has_body;
	const bool with_body = req.method == http_method::get;

	if (req.method == http_method::other) {
		make_status_reply(reply, 405, true, close, req.http10, now);
	} else if (req.path == "/metrics" && exposition) {
		make_reply(reply, 200, metrics_type, *exposition, with_body, close, req.http10,
		           now);
		reply->exposition = exposition;
	} else if (req.path == "/metrics") {
		make_status_reply(reply, 503, with_body, close, req.http10, now);
	} else if (req.path == "/") {
		make_reply(reply, 200, html_type,
		           std::string_view(index_page, sizeof(index_page) - 1), with_body, close,
		           req.http10, now);
	} else {
		make_status_reply(reply, 404, with_body, close, req.http10, now);
	}
}

void http_reply_too_large(struct http_reply *reply, time_t now)
{
	reply->exposition.reset();
	make_status_reply(reply, 431, true, true, false, now);
}
