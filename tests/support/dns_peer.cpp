/* Test helper: a scriptable name server on 127.0.0.1:53 that understands just enough of DNS to
 * answer one A question per query. */
#include "dns_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

/* DNS header: id, flags, four counts; then the question section. */
constexpr size_t DNS_HEADER_LEN = 12;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint8_t RCODE_NXDOMAIN = 3;
constexpr uint8_t RCODE_REFUSED = 5;

dns_peer::dns_peer(mode_type mode) : mode_(mode)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_port = htons(53);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
		close(fd_);
		fd_ = -1;
	}
	if (fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) < 0)
		return;
	thread_ = std::thread([this] { serve(); });
}

dns_peer::~dns_peer()
{
	if (thread_.joinable()) {
		const char stop = 1;
		(void)!write(stop_pipe_[1], &stop, 1);
		thread_.join();
	}
	for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]})
		if (fd >= 0)
			close(fd);
}

void dns_peer::add(const std::string &name, const std::string &addr)
{
	std::lock_guard<std::mutex> lock(mutex_);
	table_[name] = addr;
}

/* The reply to one query, or empty to drop it. */
std::string dns_peer::reply_to(const std::string &query)
{
	if (mode_ == SILENT || query.size() < DNS_HEADER_LEN)
		return "";
	/* The question's name: labels up to the empty one, then type and class. */
	std::string name;
	size_t at = DNS_HEADER_LEN;
	while (at < query.size() && query[at] != 0) {
		const size_t len = static_cast<unsigned char>(query[at]);
		if (!name.empty())
			name += '.';
		name += query.substr(at + 1, len);
		at += len + 1;
	}
	const size_t question_end = at + 5;
	if (question_end > query.size())
		return "";
	const uint16_t type = static_cast<uint16_t>(static_cast<unsigned char>(query[at + 1]) << 8 |
	                                            static_cast<unsigned char>(query[at + 2]));

	std::string addr;
	if (mode_ == ANSWER && type == DNS_TYPE_A) {
		std::lock_guard<std::mutex> lock(mutex_);
		const auto found = table_.find(name);
		if (found != table_.end())
			addr = found->second;
	}
	struct in_addr in = {};
	if (!addr.empty() && inet_pton(AF_INET, addr.c_str(), &in) != 1)
		addr.clear();
	const uint8_t rcode = mode_ == REFUSE ? RCODE_REFUSED : addr.empty() ? RCODE_NXDOMAIN : 0;

	/* Same id and question; QR, RD and RA set; one answer when there is an address. */
	std::string reply = query.substr(0, question_end);
	reply[2] = static_cast<char>(0x81);
	reply[3] = static_cast<char>(0x80 | rcode);
	reply.replace(4, 8,
	              std::string{0, 1, 0, static_cast<char>(addr.empty() ? 0 : 1), 0, 0, 0, 0});
	if (!addr.empty()) {
		/* Name pointer to the question, type A, class IN, TTL 0, four bytes of address. */
		reply += std::string{static_cast<char>(0xc0), 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
		reply.append(reinterpret_cast<const char *>(&in), 4);
	}
	return reply;
}

void dns_peer::serve()
{
	struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};

	while (poll(fds, 2, -1) >= 0 && !fds[1].revents) {
		char buf[512];
		struct sockaddr_in from = {};
		socklen_t from_len = sizeof(from);
		const ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
		                           reinterpret_cast<struct sockaddr *>(&from), &from_len);
		if (n <= 0)
			continue;
		queries_++;
		const std::string reply = reply_to(std::string(buf, static_cast<size_t>(n)));
		if (!reply.empty())
			sendto(fd_, reply.data(), reply.size(), 0,
			       reinterpret_cast<struct sockaddr *>(&from), from_len);
	}
}
