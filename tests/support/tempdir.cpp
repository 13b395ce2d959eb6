/* Test helper: temporary directories removed with their contents. */
#include "tempdir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

temp_dir::temp_dir()
{
	std::string tmpl = (std::filesystem::temp_directory_path() / "hwatch-test-XXXXXX").string();

	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string &name, const std::string &content) const
{
	const std::string p = file(name);
	std::ofstream f(p, std::ios::binary | std::ios::trunc);

	f.write(content.data(), (std::streamsize)content.size());
	if (!f)
		throw std::runtime_error("cannot write " + p);
	return p;
}
