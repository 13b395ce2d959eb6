/* Test helper: a temporary directory that is removed with everything in it at scope end, and
 * reading the files that a program writes there. */
#pragma once

#include <chrono>
#include <string>

class temp_dir
{
      public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	/* Path of `name` inside the directory. */
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	/* Writes `content` (any bytes) to `name` inside the directory and returns its path. */
	std::string write(const std::string &name, const std::string &content) const;

      private:
	std::string path_;
};

/* The content of the file `path` (any bytes); "" when it cannot be read, and for a FIFO without
 * a writer. */
std::string read_file(const std::string &path);
/* Reads `path` until it holds `count` occurrences of `text`, for up to `timeout`; returns the
 * last content read, which the caller checks: a wait that timed out must fail the test. */
[[nodiscard]] std::string wait_file(const std::string &path, const std::string &text,
                                    unsigned count = 1,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
