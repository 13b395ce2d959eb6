/* End-to-end tests of the output files on devices and full file systems: the -O file on a full
 * device, where the failure is told once at its start and once at its end, and on a full file
 * system, where the file keeps only whole reports; a device at the -P file's path, which stays.
 * They make device nodes and mount a tmpfs in a mount namespace of their own: they need root. */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "loopback.h"
#include "monitor.h"
#include "private_mount.h"
#include "process.h"
#include "tempdir.h"

namespace
{

const std::string enospc = "No space left on device";

TEST(WriteErrors, LoopTellsTheStartAndTheEndOfAFailureOnce)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	/* A device like /dev/full, at a path that the rotation can free. */
	const std::string full = dir.file("report.log");
	ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << strerror(errno);
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-O", full});
	const std::string failed = "Error writing the report to " + full + ": " + enospc + "\n";

	EXPECT_EQ(hw.wait_stderr(failed), failed);
	/* Three more cycles fail without another line. */
	hw.drain(3200ms);
	EXPECT_EQ(hw.err(), failed);

	/* The rotation's new file can be written: the next report says that once. */
	std::filesystem::remove(full);
	hw.signal(SIGHUP);
	/* The hang-up also reloads the configuration, which is unchanged. */
	EXPECT_TRUE(
	    std::regex_match(hw.wait_stderr("works again"),
	                     std::regex(failed + "Reloaded " + cfg + "\nWriting the report to " +
	                                full + " works again \\(\\d+ lost\\)\n")))
	    << hw.err();
	EXPECT_TRUE(wait_file(full, "root\n", 2).starts_with("root\nroot\n"));
	hw.drain(1200ms);
	EXPECT_EQ(count_of(hw.err(), "\n"), 3u) << hw.err();
}

TEST(WriteErrors, FullFileSystemLeavesOnlyWholeReports)
{
	temp_dir dir;
	const std::string fs = dir.file("fs");
	std::filesystem::create_directory(fs);
	private_tmpfs tmpfs(fs, "size=256k");
	ASSERT_EQ(tmpfs.error(), "");

	/* Reports of more than a page, numbered by their cycle: what is left of the file's last
	 * page when the file system is full takes a part of the next one. */
	std::string cfg = "no sysinfo\n" + cycle_number_command(dir.file("c"));
	const std::string line = dir.write("line", std::string(500, 'x') + "\n");
	for (int i = 0; i < 12; i++)
		cfg += "file big" + std::to_string(i) + " " + line + "\n";
	cfg = dir.write("h.cfg", cfg);
	/* The report of cycle N is the one-shot report with its number. */
	const std::string first = run_oneshot_file(cfg).out;
	ASSERT_TRUE(first.ends_with("\n    n: 1\n") && first.size() > 4096) << first;
	const auto report = [&first](int n) {
		return first.substr(0, first.size() - 2) + std::to_string(n) + "\n";
	};
	const std::string log = fs + "/report.log";
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-O", log});
	ASSERT_GE(count_of(wait_file(log, "root\n", 2), "root\n"), 2u);

	{
		unique_fd filler(
		    open((fs + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		const std::string block(4096, 'f');
		ASSERT_GE(filler.get(), 0);
		while (write(filler.get(), block.data(), block.size()) > 0)
			;
		ASSERT_EQ(errno, ENOSPC);
	}
	const std::string failed = "Error writing the report to " + log + ": " + enospc + "\n";
	EXPECT_EQ(hw.wait_stderr(failed), failed);
	/* Two more cycles fail without another line. */
	const int full_at = std::stoi(read_file(dir.file("c")));
	ASSERT_GE(std::stoi(wait_file(dir.file("c"), std::to_string(full_at + 2) + "\n")),
	          full_at + 2);
	hw.drain();
	EXPECT_EQ(hw.err(), failed);

	std::filesystem::remove(fs + "/filler");
	std::smatch lost;
	ASSERT_TRUE(std::regex_match(hw.wait_stderr("works again"), lost,
	                             std::regex(failed + "Writing the report to " + log +
	                                        " works again \\((\\d+) lost\\)\n")))
	    << hw.err();
	const unsigned written = count_of(read_file(log), "root\n");
	EXPECT_GE(count_of(wait_file(log, "root\n", written + 2), "root\n"), written + 2);
	/* Killed between two writes but for a chance of a few in a million. */
	hw.signal(SIGKILL);
	EXPECT_EQ(hw.wait().status, SIGKILL);

	const std::string content = read_file(log);
	const std::vector<int> numbers = cycle_numbers(content);
	ASSERT_GE(numbers.size(), 4u);
	std::string whole;
	for (int n : numbers)
		whole += report(n);
	const auto differs =
	    std::mismatch(content.begin(), content.end(), whole.begin(), whole.end()).first;
	EXPECT_TRUE(content == whole)
	    << "whole reports up to byte " << differs - content.begin() << ", then:\n"
	    << std::string(differs, content.end()).substr(0, 200);
	/* The reports missing are those counted lost, the one cut on the way included. */
	EXPECT_EQ(numbers.back() - numbers.front() + 1 - (int)numbers.size(),
	          std::stoi(lost[1].str()));
	EXPECT_GE(std::stoi(lost[1].str()), 3);
}

TEST(Metrics, DeviceAtTheFileOrItsSpareStays)
{
	for (const char *place : {"", ".tmp"}) {
		SCOPED_TRACE(place);
		temp_dir dir;
		const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
		const std::string prom = dir.file("hostwatch.prom");
		/* A device like /dev/null: -P /dev/null must not replace it with a file. */
		const std::string device = prom + place;
		ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
		    << strerror(errno);

		run_result r = run_oneshot_file(cfg, {"-F", "none", "-P", prom});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err,
		          "Error writing the metrics file " + prom + ": not a regular file\n");
		EXPECT_TRUE(std::filesystem::is_character_file(device));
	}
}

} // namespace
