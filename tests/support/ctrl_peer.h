/* Test helper: a CTRL peer on 127.0.0.1 that answers GET and SET from a table, or follows a
 * script per connection (silence, late or foreign answers, raw bytes, split messages, closes,
 * stalls), and records every byte it receives. */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/* One step of what the peer does on a connection. */
struct ctrl_step {
	enum kind_type {
		ANSWER, /* read one request, wait `delay`, answer it from the table in pieces */
		READ,   /* read one request and say nothing */
		SEND,   /* send `bytes` as they are */
		SLEEP,  /* wait `delay` */
		CLOSE,  /* close the connection */
		STALL,  /* neither read nor write any more; hold the connection until the peer ends
		         */
	} kind;
	std::string bytes;
	std::chrono::milliseconds delay{0};
	size_t piece = 0;                 /* ANSWER: bytes per send, 0 = all at once */
	std::chrono::milliseconds gap{0}; /* ANSWER: wait between pieces */
};

ctrl_step ctrl_answer(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      size_t piece = 0,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
ctrl_step ctrl_read();
ctrl_step ctrl_send(std::string bytes);
ctrl_step ctrl_sleep(std::chrono::milliseconds delay);
ctrl_step ctrl_close();
ctrl_step ctrl_stall();

/* An IPA message: 16-bit big-endian length of `payload`, the protocol byte, the payload. */
std::string ipa_frame(uint8_t proto, std::string_view payload);
/* A CTRL message: ipa_frame(0xEE, "\0" + text). */
std::string ctrl_frame(std::string_view text);
/* A TCP port on 127.0.0.1 that nothing listens on (just released by the kernel). */
uint16_t ctrl_unused_port();

class ctrl_peer
{
      public:
	/* Listens on an ephemeral port of 127.0.0.1 (or on `port`) and serves every connection in
	 * its own thread. */
	explicit ctrl_peer(uint16_t port = 0);
	/* Ends every connection and joins the threads. */
	~ctrl_peer();
	ctrl_peer(const ctrl_peer &) = delete;
	ctrl_peer &operator=(const ctrl_peer &) = delete;

	uint16_t port() const { return port_; }
	/* Sets a variable of the table that GET reads and SET writes. */
	void set(const std::string &var, const std::string &value);
	/* A variable of the table, empty when unset. */
	std::string get(const std::string &var);
	/* The next connection follows `plan` (queued plans go to connections in turn). */
	void push_plan(std::vector<ctrl_step> plan);
	/* Connections without a queued plan follow this one. */
	void set_default_plan(std::vector<ctrl_step> plan);
	/* After a plan ends without CLOSE or STALL, requests are answered from the table until the
	 * client closes. A GET of an unknown variable gets "ERROR <id> Command not found". */

	/* Every byte received, on all connections, in order of arrival. */
	std::string received();
	/* The text of every complete request (after the extension byte), in order. */
	std::vector<std::string> requests();
	/* Connections accepted so far. */
	unsigned connections() const { return connections_; }
	/* Connections whose serving thread has finished (client closed, plan closed). */
	unsigned finished() const { return finished_; }
	/* Wait until at least `n` connections were accepted / connections are finished; false after
	 * the time-out. */
	bool wait_connections(unsigned n,
	                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
	bool wait_finished(unsigned n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

      private:
	void accept_loop();
	void serve(int fd, std::vector<ctrl_step> plan);
	bool wait_readable(int fd, int timeout_ms);
	bool read_exact(int fd, std::string &out, size_t len);
	bool read_request(int fd, std::string &text);
	bool send_all(int fd, std::string_view bytes);
	std::string answer_for(const std::string &text);

	int listen_fd_ = -1;
	int stop_pipe_[2] = {-1, -1};
	uint16_t port_ = 0;
	std::mutex mutex_;
	std::map<std::string, std::string> table_;
	std::vector<std::vector<ctrl_step>> plans_;
	std::vector<ctrl_step> default_plan_;
	std::string received_;
	std::vector<std::string> requests_;
	std::atomic<unsigned> connections_{0};
	std::atomic<unsigned> finished_{0};
	std::vector<std::thread> threads_;
	std::thread acceptor_;
};
