/* Test helper: a name server on UDP 127.0.0.1:53 of the test's private network namespace that
 * drops every query, refuses it, or answers A queries from a table, as the test switches it. */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class dns_peer
{
      public:
	enum mode_type {
		SILENT, /* drop every query */
		REFUSE, /* answer every query with REFUSED at once */
		ANSWER, /* A queries for names in the table get their address, others NXDOMAIN */
	};

	/* Binds 127.0.0.1:53 and serves on a thread of its own; bound() tells whether it could. */
	explicit dns_peer(mode_type mode = SILENT);
	~dns_peer();
	dns_peer(const dns_peer &) = delete;
	dns_peer &operator=(const dns_peer &) = delete;

	bool bound() const { return fd_ >= 0; }
	void set_mode(mode_type mode) { mode_ = mode; }
	/* Adds `name` (without the final dot) with the IPv4 address `addr` to the table. */
	void add(const std::string &name, const std::string &addr);
	/* Queries received so far, answered or not. */
	unsigned queries() const { return queries_; }

      private:
	void serve();
	std::string reply_to(const std::string &query);

	int fd_ = -1;
	int stop_pipe_[2] = {-1, -1};
	std::atomic<mode_type> mode_;
	std::atomic<unsigned> queries_{0};
	std::mutex mutex_;
	std::map<std::string, std::string> table_;
	std::thread thread_;
};
