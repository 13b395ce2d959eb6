/* Test helper for the OpenVPN probe's tests and the soak: a scripted management-interface peer on
 * 127.0.0.1, and the report texts that hostwatch prints for OpenVPN clients. */
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "tempdir.h"

using namespace std::chrono_literals;

/* Answers each "state" request with the next piece of its script, on its own thread. The script
 * is a list of connections, each a list of pieces; the request after a connection's last piece
 * closes that connection (with a reset when `reset_on_close`) and the peer accepts the next one.
 * After the last connection's pieces it reads requests without answering until destroyed. */
class scripted_peer
{
      public:
	scripted_peer(loopback_server &server, std::vector<std::vector<std::string>> script,
	              bool reset_on_close = false)
	    : server_(server), script_(std::move(script)), reset_on_close_(reset_on_close)
	{
		thread_ = std::thread([this] { run(); });
	}
	~scripted_peer()
	{
		stop_ = true;
		thread_.join();
	}
	scripted_peer(const scripted_peer &) = delete;
	scripted_peer &operator=(const scripted_peer &) = delete;

	/* When each connection was accepted and closed. */
	std::vector<std::chrono::steady_clock::time_point> accepted() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return accepted_;
	}
	std::vector<std::chrono::steady_clock::time_point> closed() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return closed_;
	}

      private:
	void note(std::vector<std::chrono::steady_clock::time_point> &times)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		times.push_back(std::chrono::steady_clock::now());
	}

	/* Serves one connection; false when it ended the peer (stop, or the client went away). */
	bool serve(unique_fd &conn, const std::vector<std::string> &pieces, bool last)
	{
		std::string in;
		size_t answered = 0;

		while (!stop_) {
			struct pollfd pfd = {conn.get(), POLLIN, 0};
			char buf[1024];

			if (poll(&pfd, 1, 100) != 1)
				continue;
			ssize_t n = read(conn.get(), buf, sizeof(buf));
			if (n <= 0)
				return false;
			in.append(buf, static_cast<size_t>(n));
			for (size_t pos; (pos = in.find("state\n")) != std::string::npos;) {
				in.erase(0, pos + 6);
				if (answered < pieces.size()) {
					write_all(conn.get(), pieces[answered++]);
				} else if (!last) {
					if (reset_on_close_) {
						struct linger lg = {1, 0};
						setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &lg,
						           sizeof(lg));
					}
					conn.reset();
					note(closed_);
					return true;
				}
			}
		}
		return false;
	}

	void run()
	{
		for (size_t i = 0; i < script_.size() && !stop_; i++) {
			unique_fd conn;
			while (!stop_ && conn.get() < 0)
				conn = server_.accept_within(100ms);
			if (conn.get() < 0)
				return;
			note(accepted_);
			if (!serve(conn, script_[i], i + 1 == script_.size()))
				return;
		}
	}

	loopback_server &server_;
	const std::vector<std::vector<std::string>> script_;
	const bool reset_on_close_;
	std::atomic<bool> stop_ = false;
	mutable std::mutex mutex_;
	std::vector<std::chrono::steady_clock::time_point> accepted_, closed_;
	std::thread thread_;
};

/* `piece` followed by an END line and a log notification, `size` bytes in all. */
inline std::string padded_to(std::string piece, size_t size)
{
	piece += "END\r\n>LOG:";
	piece.resize(size - 2, 'x');
	return piece + "\r\n";
}

/* One client's part of a report: its node and leaves (tunnel and remote only when given). */
inline std::string client_report(const std::string &addr, const std::string &status,
                                 const char *tunnel = nullptr, const char *remote = nullptr)
{
	std::string text = "    " + addr + "\n      status: " + status + "\n";

	if (tunnel)
		text += std::string("      tunnel: ") + tunnel + "\n";
	if (remote)
		text += std::string("      remote: ") + remote + "\n";
	return text;
}

/* A whole report of a configuration that has only OpenVPN clients (and "no sysinfo"). */
inline std::string openvpn_report(std::initializer_list<std::string> clients)
{
	std::string text = "root\n  OpenVPN\n";

	for (const std::string &client : clients)
		text += client;
	return text;
}

/* The complete reports in `out` (each begins with "root"; the last, perhaps unfinished one is
 * left out), with runs of equal reports taken as one. */
inline std::vector<std::string> distinct_reports(const std::string &out)
{
	std::vector<std::string> reports;
	size_t start = out.find("root\n");

	while (start != std::string::npos) {
		size_t next = out.find("\nroot\n", start);
		if (next == std::string::npos)
			break;
		std::string report = out.substr(start, next + 1 - start);
		if (reports.empty() || reports.back() != report)
			reports.push_back(report);
		start = next + 1;
	}
	return reports;
}

/* Writes a configuration of "no sysinfo" and the given lines; returns its path. */
inline std::string write_config(const temp_dir &dir, const std::string &lines)
{
	return dir.write("hostwatch.cfg", "no sysinfo\n" + lines);
}
