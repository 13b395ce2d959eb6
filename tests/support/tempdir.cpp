/* Test helper: temporary directories removed with their contents, and reading files. */
#include "tempdir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "process.h"

temp_dir::temp_dir()
{
	// mkdtemp replaces the six X in place, so the template must be a writable string.
	std::string tmpl = (std::filesystem::temp_directory_path() / "hwatch-test-XXXXXX").string();

	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	// With an error code remove_all reports failure without throwing, which a destructor must not
	// do; a directory that cannot be removed stays behind.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string &name, const std::string &content) const
{
	const std::string p = file(name);
	std::ofstream f(p, std::ios::binary | std::ios::trunc);

	f.write(content.data(), (std::streamsize)content.size());
	// One check covers both steps: a stream that failed to open also fails the write.
	if (!f)
		throw std::runtime_error("cannot write " + p);
	return p;
}

std::string read_file(const std::string &path)
{
	/* Non-blocking, so that a FIFO at the path reads as empty instead of waiting for a writer.
	 */
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	std::string content;
	char buf[65536];
	ssize_t n;

	if (fd < 0)
		return content;
	// End of file and a read error both end the loop, and what was read before is kept.
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		content.append(buf, (size_t)n);
	close(fd);
	return content;
}

std::string wait_file(const std::string &path, const std::string &text, unsigned count,
                      std::chrono::milliseconds timeout)
{
	// The file is read once before the clock is checked, so a zero timeout still returns its
	// content.
	const auto end = std::chrono::steady_clock::now() + timeout;
	std::string content = read_file(path);

	while (count_of(content, text) < count && std::chrono::steady_clock::now() < end) {
		std::this_thread::sleep_for(50ms);
		content = read_file(path);
	}
	return content;
}
