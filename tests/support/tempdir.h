/* Test helper: a temporary directory that is removed with everything in it at scope end. */
#pragma once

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
