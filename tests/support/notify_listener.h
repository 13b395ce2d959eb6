/* Test helper: the service manager's end of the notify socket, which a monitor under test sends
 * READY=1 and WATCHDOG=1 to. */
#pragma once

#include <chrono>
#include <string>

/* A datagram socket bound where NOTIFY_SOCKET will point (`name` as the variable holds it: a
 * path, or '@' and an abstract name). */
class notify_listener
{
      public:
	explicit notify_listener(const std::string &name);
	~notify_listener();
	notify_listener(const notify_listener &) = delete;
	notify_listener &operator=(const notify_listener &) = delete;

	std::string env() const { return "NOTIFY_SOCKET=" + name_; }
	/* The next datagram, or "(none)" after the time-out. */
	std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

      private:
	std::string name_;
	int fd_ = -1;
};
