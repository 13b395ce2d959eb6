/* Test helper: a scriptable CTRL peer on 127.0.0.1, one thread per connection. */
#include "ctrl_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

// The fields are kind, bytes, delay, piece and gap. With a piece of 0, serve() sends the reply
// whole; otherwise it sends parts of that many bytes and waits for the gap before each part after
// the first.
ctrl_step ctrl_answer(std::chrono::milliseconds delay, size_t piece, std::chrono::milliseconds gap)
{
	return {ctrl_step::ANSWER, {}, delay, piece, gap};
}

ctrl_step ctrl_read()
{
	return {ctrl_step::READ, {}, 0ms, 0, 0ms};
}

ctrl_step ctrl_send(std::string bytes)
{
	return {ctrl_step::SEND, std::move(bytes), 0ms, 0, 0ms};
}

ctrl_step ctrl_sleep(std::chrono::milliseconds delay)
{
	return {ctrl_step::SLEEP, {}, delay, 0, 0ms};
}

ctrl_step ctrl_close()
{
	return {ctrl_step::CLOSE, {}, 0ms, 0, 0ms};
}

// Keeps the connection open but silent, reading nothing, until the ctrl_peer is destroyed.
ctrl_step ctrl_stall()
{
	return {ctrl_step::STALL, {}, 0ms, 0, 0ms};
}

// The header is the payload length in two bytes, high byte first, then the protocol byte. The
// length leaves out these 3 bytes: a payload of 300 gives 0x01 0x2c. Payloads must fit in 65535
// bytes.
std::string ipa_frame(uint8_t proto, std::string_view payload)
{
	std::string out;

	out.push_back((char)(payload.size() >> 8 & 0xff));
	out.push_back((char)(payload.size() & 0xff));
	out.push_back((char)proto);
	out.append(payload);
	return out;
}

// The zero byte in front is part of the payload, so "GET 1 x" with its 7 characters gets length 8
// and makes a frame of 11 bytes.
std::string ctrl_frame(std::string_view text)
{
	std::string payload(1, '\0');

	payload.append(text);
	return ipa_frame(0xEE, payload);
}

static sockaddr_in loopback(uint16_t port)
{
	sockaddr_in sin{};

	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

/* A socket bound to 127.0.0.1:`port` (0: ephemeral); the port it got in *bound. */
static int bound_socket(uint16_t port, uint16_t *bound)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const int on = 1;
	sockaddr_in sin = loopback(port);
	socklen_t len = sizeof(sin);

	if (fd < 0)
		throw std::runtime_error(std::string("socket: ") + strerror(errno));
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (bind(fd, (sockaddr *)&sin, sizeof(sin)) < 0 ||
	    getsockname(fd, (sockaddr *)&sin, &len) < 0) {
		close(fd);
		throw std::runtime_error(std::string("bind: ") + strerror(errno));
	}
	*bound = ntohs(sin.sin_port);
	return fd;
}

// Lets the kernel pick a free port and closes the socket again, so connections to the port are
// refused as long as nothing else listens on it.
uint16_t ctrl_unused_port()
{
	uint16_t port;

	close(bound_socket(0, &port));
	return port;
}

ctrl_peer::ctrl_peer(uint16_t port)
{
	listen_fd_ = bound_socket(port, &port_);
	if (listen(listen_fd_, 16) < 0 || pipe2(stop_pipe_, O_CLOEXEC) < 0)
		throw std::runtime_error(std::string("listen: ") + strerror(errno));
	// Started last, because accept_loop uses both the listening socket and the stop pipe at once.
	acceptor_ = std::thread(&ctrl_peer::accept_loop, this);
}

// The stop byte is never read back, so the pipe stays readable and wakes every thread that polls
// it, now or later. The acceptor is joined first because it alone adds to threads_, and the
// descriptors are closed once no thread uses them.
ctrl_peer::~ctrl_peer()
{
	const char stop = 1;

	if (write(stop_pipe_[1], &stop, 1) != 1)
		abort();
	acceptor_.join();
	for (auto &t : threads_)
		t.join();
	close(listen_fd_);
	close(stop_pipe_[0]);
	close(stop_pipe_[1]);
}

void ctrl_peer::set(const std::string &var, const std::string &value)
{
	std::lock_guard lock(mutex_);
	table_[var] = value;
}

std::string ctrl_peer::get(const std::string &var)
{
	std::lock_guard lock(mutex_);
	auto it = table_.find(var);
	return it == table_.end() ? std::string() : it->second;
}

// Plans are used up in order, one per accepted connection; once none is left, connections get a
// copy of the default plan.
void ctrl_peer::push_plan(std::vector<ctrl_step> plan)
{
	std::lock_guard lock(mutex_);
	plans_.push_back(std::move(plan));
}

void ctrl_peer::set_default_plan(std::vector<ctrl_step> plan)
{
	std::lock_guard lock(mutex_);
	default_plan_ = std::move(plan);
}

std::string ctrl_peer::received()
{
	std::lock_guard lock(mutex_);
	return received_;
}

std::vector<std::string> ctrl_peer::requests()
{
	std::lock_guard lock(mutex_);
	return requests_;
}

/* Polls `cond` until it holds or the time-out passes. */
template <typename Cond>
static bool wait_until(Cond cond, std::chrono::milliseconds timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;

	while (!cond()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

bool ctrl_peer::wait_connections(unsigned n, std::chrono::milliseconds timeout)
{
	return wait_until([&] { return connections_ >= n; }, timeout);
}

bool ctrl_peer::wait_finished(unsigned n, std::chrono::milliseconds timeout)
{
	return wait_until([&] { return finished_ >= n; }, timeout);
}

/* Waits for `fd` (or, with fd -1, only for the time-out); false once the peer is stopping. */
bool ctrl_peer::wait_readable(int fd, int timeout_ms)
{
	pollfd pfd[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};

	for (;;) {
		// With fd -1 only the stop pipe is polled and a time-out counts as success, which gives
		// serve() a sleep that stopping can interrupt. With a real fd a time-out gives false.
		const int rc = poll(pfd, fd < 0 ? 1 : 2, timeout_ms);
		if (rc < 0 && errno == EINTR)
			continue;
		if (rc < 0 || pfd[0].revents)
			return false;
		return fd < 0 || pfd[1].revents;
	}
}

void ctrl_peer::accept_loop()
{
	while (wait_readable(listen_fd_, -1)) {
		const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		std::vector<ctrl_step> plan;
		{
			std::lock_guard lock(mutex_);
			if (plans_.empty()) {
				plan = default_plan_;
			} else {
				plan = std::move(plans_.front());
				plans_.erase(plans_.begin());
			}
		}
		connections_++;
		threads_.emplace_back(&ctrl_peer::serve, this, fd, std::move(plan));
	}
}

// Appends exactly len bytes, or returns false on end of stream, error or stop; what arrived before
// that stays in received_. A length of 0 succeeds at once.
bool ctrl_peer::read_exact(int fd, std::string &out, size_t len)
{
	char buf[4096];

	while (len > 0) {
		if (!wait_readable(fd, -1))
			return false;
		const ssize_t n = read(fd, buf, std::min(len, sizeof(buf)));
		if (n <= 0)
			return false;
		out.append(buf, (size_t)n);
		len -= (size_t)n;
		std::lock_guard lock(mutex_);
		received_.append(buf, (size_t)n);
	}
	return true;
}

bool ctrl_peer::read_request(int fd, std::string &text)
{
	std::string header, payload;

	if (!read_exact(fd, header, 3))
		return false;
	// The casts matter where char is signed: 0x01 0x90 must give 256 + 144 = 400, not a sum with a
	// negative low byte.
	const size_t len = (size_t)(uint8_t)header[0] << 8 | (uint8_t)header[1];
	if (!read_exact(fd, payload, len))
		return false;
	/* The text of a CTRL message follows its extension byte; other messages count as texts. */
	text = (uint8_t)header[2] == 0xEE && !payload.empty() && payload[0] == '\0'
	           ? payload.substr(1)
	           : payload;
	std::lock_guard lock(mutex_);
	requests_.push_back(text);
	return true;
}

bool ctrl_peer::send_all(int fd, std::string_view bytes)
{
	while (!bytes.empty()) {
		// MSG_NOSIGNAL turns a send to a client that has gone into an error; SIGPIPE would kill
		// the test.
		const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		bytes.remove_prefix((size_t)n);
	}
	return true;
}

// Splits the text into command, id, variable and the rest of the line: "SET 7 a b c" stores "b c"
// under a and gives "SET_REPLY 7 a b c". A GET of an unknown variable, a SET without a variable
// and any other command get the ERROR reply.
std::string ctrl_peer::answer_for(const std::string &text)
{
	std::istringstream in(text);
	std::string cmd, id, var, value;

	in >> cmd >> id >> var;
	std::getline(in >> std::ws, value);
	std::lock_guard lock(mutex_);
	if (cmd == "GET" && table_.count(var))
		return "GET_REPLY " + id + " " + var + " " + table_[var];
	if (cmd == "SET" && !var.empty()) {
		table_[var] = value;
		return "SET_REPLY " + id + " " + var + " " + value;
	}
	return "ERROR " + id + " Command not found";
}

// Runs the plan until a step fails or closes the connection. If it is still open after the last
// step, requests are answered without delay until the client closes or the peer stops, so an empty
// plan makes an ordinary server.
void ctrl_peer::serve(int fd, std::vector<ctrl_step> plan)
{
	std::string text;
	bool open = true;

	for (size_t i = 0; open && i < plan.size(); i++) {
		const ctrl_step &step = plan[i];
		switch (step.kind) {
		case ctrl_step::ANSWER: {
			open = read_request(fd, text) && wait_readable(-1, (int)step.delay.count());
			const std::string reply = ctrl_frame(answer_for(text));
			const size_t piece = step.piece ? step.piece : reply.size();
			// A reply of 10 bytes with a piece of 4 goes out as 4, 4 and 2 bytes, with the gap
			// before the second and third.
			for (size_t at = 0; open && at < reply.size(); at += piece)
				open = (at == 0 || wait_readable(-1, (int)step.gap.count())) &&
				       send_all(fd, std::string_view(reply).substr(at, piece));
			break;
		}
		case ctrl_step::READ:
			open = read_request(fd, text);
			break;
		case ctrl_step::SEND:
			open = send_all(fd, step.bytes);
			break;
		case ctrl_step::SLEEP:
			open = wait_readable(-1, (int)step.delay.count());
			break;
		case ctrl_step::CLOSE:
			open = false;
			break;
		case ctrl_step::STALL:
			wait_readable(-1, -1);
			open = false;
			break;
		}
	}
	while (open && read_request(fd, text))
		open = send_all(fd, ctrl_frame(answer_for(text)));
	close(fd);
	// Counted after the close, so once wait_finished() returns true that many connections have
	// been closed on this side.
	finished_++;
}
