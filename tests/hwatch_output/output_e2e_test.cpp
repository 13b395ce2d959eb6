/* End-to-end tests of the report output: write errors on a full device, JSON lines read by a
 * real JSON parser, the metrics file when its directory is missing, the -O file across a rotation
 * with SIGHUP, and links, FIFOs, hard links and directories planted at the -O and -P paths. */
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>

#include "loopback.h"
#include "monitor.h"
#include "process.h"
#include "tempdir.h"

namespace
{

/* hostwatch with `args`, its standard output sent to `stdout_path`, through a shell that then
 * becomes hostwatch. */
std::vector<std::string> hostwatch_to(const std::string &stdout_path, const std::string &args)
{
	return {"/bin/sh", "-c",
	        "exec " + std::string(HOSTWATCH_BIN) + " " + args + " > " + stdout_path};
}

const std::string enospc = "No space left on device";

TEST(WriteErrors, OneshotExitsOneWithTheReasonWhateverTheFormat)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "");
	const struct {
		const char *args;
		int status;
		std::string err;
	} cases[] = {
	    {"", 1, "Error writing the report: " + enospc + "\n"},
	    {"-F json", 1, "Error writing the report: " + enospc + "\n"},
	    {"--format=none", 0, ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		run_result r = run_program(
		    hostwatch_to("/dev/full", std::string("-o -c ") + cfg + " " + c.args));
		EXPECT_TRUE(r.exited);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
	}
}

TEST(WriteErrors, StandardOutputOnAFullDeviceIsReportedOnceAndTheMonitorGoesOn)
{
	temp_dir dir;
	const std::string beat = dir.file("beat");
	/* The file the monitor touches shows that its cycles go on. */
	const std::string cfg =
	    dir.write("h.cfg", "no sysinfo\nshellcmd beat echo x >> " + beat + "\n");
	child_process hw(hostwatch_to("/dev/full", "-c " + cfg));

	EXPECT_GE(count_of(wait_file(beat, "x", 4), "x"), 4u) << hw.err();
	EXPECT_TRUE(hw.running()) << hw.err();
	hw.drain();
	EXPECT_EQ(hw.err(), "Error writing the report: " + enospc + "\n");
}

TEST(Metrics, MissingDirectoryIsOneErrorAndTheFileComesWhenItExists)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	const std::string prom = dir.file("textfile/hostwatch.prom");
	/* A strict umask must not keep the exporter's user from reading the file. */
	child_process hw(
	    {"/bin/sh", "-c",
	     "umask 077; exec " + std::string(HOSTWATCH_BIN) + " -c " + cfg + " -P " + prom});
	const std::string failed =
	    "Error writing the metrics file " + prom + ": No such file or directory\n";

	EXPECT_EQ(hw.wait_stderr(failed), failed);
	EXPECT_GE(count_of(hw.wait_stdout("root\n", 4), "root\n"), 4u);
	EXPECT_EQ(hw.err(), failed);

	std::filesystem::create_directory(dir.file("textfile"));
	EXPECT_TRUE(std::regex_match(hw.wait_stderr("works again"),
	                             std::regex(failed + "Writing the metrics file " + prom +
	                                        " works again \\(\\d+ lost\\)\n")))
	    << hw.err();
	struct stat st;
	ASSERT_EQ(stat(prom.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	EXPECT_NE(read_file(prom).find("# TYPE hostwatch_report_timestamp_seconds gauge\n"),
	          std::string::npos);

	/* In one-shot mode a metrics file that cannot be written fails the run. */
	run_result r = run_oneshot_file(cfg, {"-P", dir.file("no/x.prom")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "root\n");
	EXPECT_EQ(r.err, "Error writing the metrics file " + dir.file("no/x.prom") +
	                     ": No such file or directory\n");
}

TEST(Metrics, ReadersSeeWholeFilesAndOneHeldOpenKeepsItsContent)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "file count count\n");
	dir.write("count", "1\n");
	const std::string prom = dir.file("hostwatch.prom");
	const std::string last_family = "# TYPE hostwatch_report_duration_seconds gauge\n";
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-F", "none", "-P", prom});

	ASSERT_NE(wait_file(prom, last_family, 1).find(last_family), std::string::npos);
	const int held = open(prom.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held, 0);
	const std::string opened = read_file(prom);

	/* Over four cycles every read by name finds a whole file: it ends with the last family. */
	unsigned reads = 0, changes = 0;
	std::string previous = opened;
	for (const auto end = std::chrono::steady_clock::now() + 4s;
	     std::chrono::steady_clock::now() < end; reads++) {
		const std::string now = read_file(prom);
		ASSERT_NE(now.find(last_family), std::string::npos) << now;
		ASSERT_TRUE(now.ends_with("\n")) << now;
		ASSERT_EQ(count_of(now, "\nhostwatch_load1 "), 1u) << now;
		changes += now != previous;
		previous = now;
		if (reads % 8 == 0)
			dir.write("count", std::to_string(reads) + "\n");
	}
	EXPECT_GE(changes, 3u);

	/* The file opened four cycles ago still holds what it held then. */
	std::string kept(opened.size() + 100, '\0');
	const ssize_t n = pread(held, kept.data(), kept.size(), 0);
	close(held);
	kept.resize(n > 0 ? (size_t)n : 0);
	EXPECT_EQ(kept, opened);
	EXPECT_EQ(hw.err(), "");
}

/* A monitor asked to stop removes the file and its spare, so that an exporter that reads the
 * directory serves none of its samples any more, and ends with status 0. */
TEST(Metrics, SigtermAndSigintRemoveTheFileAndItsSpare)
{
	const std::string last_family = "# TYPE hostwatch_report_duration_seconds gauge\n";

	for (const int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		temp_dir dir;
		const std::string prom = dir.file("hostwatch.prom");
		child_process hw({HOSTWATCH_BIN, "-c", dir.write("h.cfg", "no sysinfo\n"), "-F",
		                  "none", "-P", prom});

		/* After the second cycle the spare is the file shown by the first. */
		ASSERT_EQ(count_of(wait_file(prom + ".tmp", last_family), last_family), 1u);
		hw.signal(sig);
		const run_result r = hw.wait(5s);
		EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(prom)));
		EXPECT_FALSE(
		    std::filesystem::exists(std::filesystem::symlink_status(prom + ".tmp")));
		EXPECT_TRUE(std::filesystem::exists(dir.file("h.cfg")));
	}
}

/* Checks every line of the JSON file with python3's json module: an object of "time" (RFC 3339,
 * UTC, milliseconds) and "root", whose tree, printed like the text report, is the text report
 * read as UTF-8 with each invalid sequence replaced. */
const char json_check[] = R"(
import json, re, sys
lines = open(sys.argv[1], 'rb').read().split(b'\n')
text = open(sys.argv[2], 'rb').read().decode('utf-8', 'replace')
assert lines[-1] == b'' and len(lines) > 1, lines
def show(name, node, indent):
    if isinstance(node, str):
        return ' ' * indent + name + ': ' + node + '\n'
    return ' ' * indent + name + '\n' + ''.join(show(k, v, indent + 2) for k, v in node.items())
for line in lines[:-1]:
    report = json.loads(line.decode('utf-8'))
    assert list(report) == ['time', 'root'], report
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z', report['time']), report
    got = show('root', report['root'], 0)
    assert got == text, (got, text)
print(len(lines) - 1)
)";

TEST(Json, EveryLineParsesAndGivesTheTreeOfTheTextReport)
{
	temp_dir dir;
	dir.write("quotes", "say \"hi\" C:\\dir\\\n");
	dir.write("nul", std::string("before\0after\n", 13));
	dir.write("esc", "\x1b[1mbold\x1b[0m\ttab\n");
	dir.write("bad", "lat1 caf\xe9 cut \xe2\x82 lone \x80 high \xff end\n");
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n"
	                                           "file quotes quotes\n"
	                                           "file nul nul\n"
	                                           "file esc esc\n"
	                                           "file bad bad\n"
	                                           "file missing missing\n"
	                                           "netdev lo\n"
	                                           "shellcmd lines printf 'one\\ntwo \\001'\n");

	run_result text = run_oneshot_file(cfg, {}, 10s, {.cwd = dir.path()});
	ASSERT_EQ(text.status, 0) << text.err;
	ASSERT_NE(text.out.find("    bad: lat1 caf\xe9"), std::string::npos) << text.out;
	dir.write("report.txt", text.out);

	child_process hw({HOSTWATCH_BIN, "-c", cfg, "--format", "json"}, {.cwd = dir.path()});
	ASSERT_GE(count_of(hw.wait_stdout("\n", 3), "\n"), 3u) << hw.err();
	dir.write("report.json", hw.out().substr(0, hw.out().rfind('\n') + 1));
	run_result check = run_program({"/usr/bin/python3", "-c", json_check,
	                                dir.file("report.json"), dir.file("report.txt")});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_GE(std::stoi("0" + check.out), 3) << check.out;
	EXPECT_EQ(hw.err(), "");
}

/* Runs `hostwatch -O` on a configuration whose reports carry the number of their cycle, calls
 * `rotate` after two reports to move the file to FILE.1 and have the monitor reopen it, waits for
 * two reports in the new file, and checks that no report is lost or cut: the old file ends with
 * a whole report, the new one begins with one, and the numbers run on. */
void expect_rotation_loses_no_report(
    const std::function<void(const std::string &log, child_process &hw)> &rotate)
{
	temp_dir dir;
	const std::string log = dir.file("report.log");
	const std::string cfg =
	    dir.write("h.cfg", "no sysinfo\n" + cycle_number_command(dir.file("c")));
	dir.write("report.log", "earlier line\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "--output", log});

	ASSERT_GE(count_of(wait_file(log, "root\n", 2), "root\n"), 2u) << hw.err();
	rotate(log, hw);
	const std::string fresh = wait_file(log, "root\n", 2);
	hw.signal(SIGKILL);
	const std::string old = read_file(log + ".1");

	EXPECT_TRUE(old.starts_with("earlier line\nroot\n  shellcmd\n    n: 1\n")) << old;
	EXPECT_TRUE(fresh.starts_with("root\n")) << fresh;
	std::vector<int> seen = cycle_numbers(old);
	const std::vector<int> after = cycle_numbers(fresh);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(count_of(old, "root\n"), seen.size());
	EXPECT_TRUE(old.ends_with("    n: " + std::to_string(seen.back()) + "\n")) << old;
	EXPECT_GE(after.size(), 2u);
	seen.insert(seen.end(), after.begin(), after.end());
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i], (int)i + 1) << old << fresh;
	/* The hang-up that reopened the file also reloaded the configuration. */
	hw.drain();
	EXPECT_EQ(hw.out(), "");
	EXPECT_EQ(hw.err(), "Reloaded " + cfg + "\n");
}

TEST(Output, RenameAndSighupPutTheNextReportsInTheNewFileLosingNone)
{
	expect_rotation_loses_no_report([](const std::string &log, child_process &hw) {
		std::filesystem::rename(log, log + ".1");
		hw.signal(SIGHUP);
	});
}

/* The packaged logrotate configuration, with the file and the monitor to signal of the test. */
std::string logrotate_config(const std::string &log, pid_t pid)
{
	const std::regex path("/var/log/hostwatch/hostwatch\\.log"),
	    signal("systemctl kill [^\n]*");

	return std::regex_replace(std::regex_replace(read_file(LOGROTATE_FILE), path, log), signal,
	                          "kill -HUP " + std::to_string(pid));
}

TEST(Output, PackagedLogrotateConfigurationRotatesWithoutLoss)
{
	/* As shipped it is valid, and harmless where the file does not exist. */
	temp_dir dir;
	run_result check = run_program(
	    {"/usr/sbin/logrotate", "--debug", "--state", dir.file("state"), LOGROTATE_FILE});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_NE(check.err.find("considering log /var/log/hostwatch/hostwatch.log"),
	          std::string::npos)
	    << check.err;

	expect_rotation_loses_no_report([&dir](const std::string &log, child_process &hw) {
		const std::string conf =
		    dir.write("hostwatch.logrotate", logrotate_config(log, hw.pid()));
		run_result r = run_program(
		    {"/usr/sbin/logrotate", "--force", "--state", dir.file("state"), conf});
		EXPECT_EQ(r.status, 0) << r.err;
	});
}

TEST(Output, DaemonAppendsToTheOutputFileAndWritesTheMetricsFile)
{
	temp_dir dir;
	/* The daemon's shell command tells its pid. */
	const std::string cfg = dir.write("h.cfg", "no sysinfo\nshellcmd pid echo $PPID\n");
	run_result r = run_program({HOSTWATCH_BIN, "-D", "-c", cfg, "-F", "json", "-O",
	                            "report.log", "-P", "hostwatch.prom"},
	                           10s, {.cwd = dir.path()});
	EXPECT_EQ(r.status, 0) << r.err;

	const std::string log = wait_file(dir.file("report.log"), "\n", 2);
	const std::smatch pid = [&log] {
		std::smatch m;
		std::regex_search(log, m, std::regex("\"pid\":\"(\\d+)\""));
		return m;
	}();
	ASSERT_EQ(pid.size(), 2u) << log;
	kill(std::stoi(pid[1]), SIGKILL);
	EXPECT_TRUE(log.starts_with("{\"time\":\"")) << log;
	EXPECT_NE(read_file(dir.file("hostwatch.prom"))
	              .find("hostwatch_shellcmd_value{name=\"pid\"} " + pid[1].str() + "\n"),
	          std::string::npos);
}

TEST(Output, AFailedReopenKeepsTheOldFileAndIsTriedAgain)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	std::filesystem::create_directory(dir.file("logs"));
	const std::string log = dir.file("logs/report.log");
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-O", log});

	ASSERT_GE(count_of(wait_file(log, "root\n", 1), "root\n"), 1u) << hw.err();
	/* The rotation took the directory away: the new file cannot be made yet. */
	std::filesystem::rename(dir.file("logs"), dir.file("old"));
	hw.signal(SIGHUP);
	/* The hang-up also reloads the configuration, which is unchanged. */
	const std::string failed = "Cannot reopen the output file " + log +
	                           ": No such file or directory; the reports go on to the file "
	                           "opened before\nReloaded " +
	                           cfg + "\n";
	EXPECT_EQ(hw.wait_stderr(failed), failed);
	const size_t before = count_of(read_file(dir.file("old/report.log")), "root\n");
	EXPECT_GE(count_of(wait_file(dir.file("old/report.log"), "root\n", before + 2), "root\n"),
	          before + 2);
	EXPECT_EQ(hw.err(), failed);

	std::filesystem::create_directory(dir.file("logs"));
	EXPECT_EQ(hw.wait_stderr("Reopened"), failed + "Reopened the output file " + log + "\n");
	EXPECT_TRUE(wait_file(log, "root\n", 1).starts_with("root\n"));
}

TEST(Output, WithoutOutputFileSighupOnlyReloads)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg});

	ASSERT_GE(count_of(hw.wait_stdout("root\n"), "root\n"), 1u) << hw.err();
	hw.signal(SIGHUP);
	EXPECT_GE(count_of(hw.wait_stdout("root\n", 3), "root\n"), 3u);
	EXPECT_EQ(hw.err(), "Reloaded " + cfg + "\n");
	EXPECT_TRUE(hw.running());
}

TEST(Output, UnopenableFileEndsTheStart)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	const std::string path = dir.file("no/report.log");

	run_result r = run_program({HOSTWATCH_BIN, "-c", cfg, "-O", path});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Cannot open the output file " + path + ": No such file or directory\n");
}

TEST(Output, CharacterDeviceIsWritten)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");

	run_result r = run_program({HOSTWATCH_BIN, "-o", "-c", cfg, "-O", "/dev/null"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

TEST(Output, TerminalNotReadHoldsTheReportsWhole)
{
	temp_dir dir;
	const std::string line = dir.write("line", std::string(500, 'x') + "\n");
	std::string cfg = "no sysinfo\n";
	for (int i = 0; i < 120; i++)
		cfg += "file big" + std::to_string(i) + " " + line + "\n";
	cfg = dir.write("h.cfg", cfg);
	const std::string report = run_oneshot_file(cfg).out;
	unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
	ASSERT_GE(master.get(), 0);
	ASSERT_EQ(grantpt(master.get()), 0);
	ASSERT_EQ(unlockpt(master.get()), 0);
	const std::string terminal = ptsname(master.get());
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-O", terminal});

	/* Two reports of 60 kB fill what the terminal holds: the monitor waits in its write, as it
	 * would on a slow terminal, without an error (a write that did not wait would fail). */
	hw.drain(3s);
	EXPECT_EQ(hw.err(), "");

	/* Once read, the terminal shows whole reports (its line discipline writes \r\n). */
	std::string shown;
	struct pollfd pfd = {master.get(), POLLIN, 0};
	char buf[65536];
	while (shown.size() < 3 * report.size() && poll(&pfd, 1, 5000) == 1) {
		const ssize_t n = read(master.get(), buf, sizeof(buf));
		ASSERT_GT(n, 0);
		shown.append(buf, (size_t)n);
	}
	shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
	ASSERT_GE(shown.size(), 2 * report.size());
	EXPECT_EQ(shown.substr(0, 2 * report.size()), report + report);
	EXPECT_EQ(hw.err(), "");
}

/* What a user who can write the directory of an output file may leave at its path. */
enum planted_kind {
	LINK_TO_VICTIM,
	DANGLING_LINK,
	FIFO,
	FIFO_WITH_READER,
	HARD_LINK_TO_VICTIM,
	DIRECTORY,
};

const planted_kind planted_kinds[] = {LINK_TO_VICTIM,   DANGLING_LINK,       FIFO,
                                      FIFO_WITH_READER, HARD_LINK_TO_VICTIM, DIRECTORY};
const char *const planted_kind_names[] = {"LinkToVictim",   "DanglingLink",     "Fifo",
                                          "FifoWithReader", "HardLinkToVictim", "Directory"};

/* A directory with a configuration, a victim file (0600, as root's own files are), and one kind
 * of thing planted at a path that the monitor is to write. */
class planted_path
{
      public:
	explicit planted_path(planted_kind kind) : kind_(kind)
	{
		std::filesystem::permissions(victim_, std::filesystem::perms::owner_read |
		                                          std::filesystem::perms::owner_write);
	}

	/* Puts the thing at `path`, in place of what is there, which keeps a name beside it. */
	void plant(const std::string &path)
	{
		if (std::filesystem::exists(std::filesystem::symlink_status(path)))
			std::filesystem::rename(path, path + ".aside");
		switch (kind_) {
		case LINK_TO_VICTIM:
			std::filesystem::create_symlink(victim_, path);
			break;
		case DANGLING_LINK:
			std::filesystem::create_symlink(link_target_, path);
			break;
		case FIFO:
		case FIFO_WITH_READER:
			ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
			if (kind_ == FIFO_WITH_READER)
				reader_.reset(
				    open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
			break;
		case HARD_LINK_TO_VICTIM:
			std::filesystem::create_hard_link(victim_, path);
			break;
		case DIRECTORY:
			std::filesystem::create_directory(path);
			break;
		}
		type_ = std::filesystem::symlink_status(path).type();
		path_ = path;
	}

	/* Takes the thing away: its path is free again. */
	void clear()
	{
		reader_.reset();
		std::filesystem::remove(path_);
	}

	/* The victim holds what it held, nothing was made where the dangling link points, and the
	 * planted thing is still there. */
	void expect_untouched() const
	{
		EXPECT_EQ(read_file(victim_), "secret\n");
		EXPECT_FALSE(std::filesystem::exists(link_target_));
		EXPECT_EQ(std::filesystem::symlink_status(path_).type(), type_);
	}

	/* Waits until the monitor has run `cycles` more cycles; false when it has not. */
	bool wait_cycles(unsigned cycles) const
	{
		const unsigned now = count_of(read_file(beat_), "x");
		return count_of(wait_file(beat_, "x", now + cycles), "x") >= now + cycles;
	}

	const std::string &cfg() const { return cfg_; }
	std::string file(const std::string &name) const { return dir_.file(name); }

      private:
	planted_kind kind_;
	temp_dir dir_;
	const std::string beat_ = dir_.file("beat");
	/* The file that the monitor touches shows that its cycles go on. */
	const std::string cfg_ =
	    dir_.write("h.cfg", "no sysinfo\nshellcmd beat echo x >> " + beat_ + "\n");
	const std::string victim_ = dir_.write("victim", "secret\n");
	const std::string link_target_ = dir_.file("made-through-the-link");
	std::string path_;
	std::filesystem::file_type type_ = std::filesystem::file_type::none;
	unique_fd reader_;
};

class planted_output : public testing::TestWithParam<planted_kind>
{
      protected:
	planted_path p_{GetParam()};
	const std::string log_ = p_.file("report.log");
};

INSTANTIATE_TEST_SUITE_P(Kinds, planted_output, testing::ValuesIn(planted_kinds),
                         [](const testing::TestParamInfo<planted_kind> &info) {
	                         return std::string(planted_kind_names[info.param]);
                         });

TEST_P(planted_output, EndsTheStartAtOnce)
{
	p_.plant(log_);

	run_result r = run_program({HOSTWATCH_BIN, "-c", p_.cfg(), "-O", log_}, 5s);
	EXPECT_FALSE(r.timed_out);
	EXPECT_TRUE(r.exited);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Cannot open the output file " + log_ + ": not a regular file\n");
	p_.expect_untouched();
}

TEST_P(planted_output, AtAReopenKeepsTheOldFile)
{
	child_process hw({HOSTWATCH_BIN, "-c", p_.cfg(), "-O", log_});

	ASSERT_EQ(count_of(wait_file(log_, "root\n"), "root\n"), 1u);
	/* A rotation moved the file away, and the path was taken before the signal. */
	std::filesystem::rename(log_, log_ + ".1");
	p_.plant(log_);
	hw.signal(SIGHUP);
	/* The hang-up also reloads the configuration, which is unchanged. */
	const std::string failed = "Cannot reopen the output file " + log_ +
	                           ": not a regular file; the reports go on to the file opened "
	                           "before\nReloaded " +
	                           p_.cfg() + "\n";
	EXPECT_EQ(hw.wait_stderr(failed, 1, 5s), failed);
	/* The open is tried again before each report, without another line. */
	const size_t before = count_of(read_file(log_ + ".1"), "root\n");
	EXPECT_GE(count_of(wait_file(log_ + ".1", "root\n", before + 2), "root\n"), before + 2);
	EXPECT_EQ(hw.err(), failed);
	p_.expect_untouched();

	p_.clear();
	EXPECT_EQ(hw.wait_stderr("Reopened"), failed + "Reopened the output file " + log_ + "\n");
	EXPECT_TRUE(wait_file(log_, "root\n").starts_with("root\n"));
}

/* The thing planted at the -P file (false) or at its spare (true). */
class planted_metrics : public testing::TestWithParam<std::tuple<planted_kind, bool>>
{
      protected:
	planted_path p_{std::get<0>(GetParam())};
	const std::string prom_ = p_.file("hostwatch.prom");
	const std::string target_ = prom_ + (std::get<1>(GetParam()) ? ".tmp" : "");
	const std::string failed_ =
	    "Error writing the metrics file " + prom_ + ": not a regular file\n";
};

INSTANTIATE_TEST_SUITE_P(KindsAndPlaces, planted_metrics,
                         testing::Combine(testing::ValuesIn(planted_kinds), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<planted_kind, bool>> &info) {
	                         return std::string(planted_kind_names[std::get<0>(info.param)]) +
	                                (std::get<1>(info.param) ? "AtTheSpare" : "AtTheFile");
                         });

TEST_P(planted_metrics, FailsTheOneShotRunAtOnce)
{
	p_.plant(target_);

	run_result r = run_oneshot_file(p_.cfg(), {"-F", "none", "-P", prom_}, 5s);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, failed_);
	p_.expect_untouched();
}

TEST_P(planted_metrics, SwappedInBetweenCyclesIsRefusedUntilItGoes)
{
	const std::string last_family = "# TYPE hostwatch_report_duration_seconds gauge\n";
	child_process hw({HOSTWATCH_BIN, "-c", p_.cfg(), "-F", "none", "-P", prom_});

	/* After the second cycle the spare is the file shown by the first. */
	ASSERT_EQ(count_of(wait_file(prom_ + ".tmp", last_family), last_family), 1u);
	p_.plant(target_);
	EXPECT_EQ(hw.wait_stderr(failed_, 1, 5s), failed_);
	/* Two more cycles fail without another line. */
	EXPECT_TRUE(p_.wait_cycles(2));
	hw.drain();
	EXPECT_EQ(hw.err(), failed_);
	p_.expect_untouched();

	p_.clear();
	EXPECT_TRUE(std::regex_match(hw.wait_stderr("works again"),
	                             std::regex(failed_ + "Writing the metrics file " + prom_ +
	                                        " works again \\(\\d+ lost\\)\n")))
	    << hw.err();
	EXPECT_EQ(count_of(wait_file(prom_, last_family), last_family), 1u);
}

/* At the end only the monitor's own file goes: what was planted at the other name stays. */
TEST_P(planted_metrics, StaysWhenTheEndRemovesTheMonitorsFile)
{
	const std::string last_family = "# TYPE hostwatch_report_duration_seconds gauge\n";
	const std::string own = std::get<1>(GetParam()) ? prom_ : prom_ + ".tmp";
	child_process hw({HOSTWATCH_BIN, "-c", p_.cfg(), "-F", "none", "-P", prom_});

	ASSERT_EQ(count_of(wait_file(prom_ + ".tmp", last_family), last_family), 1u);
	p_.plant(target_);
	EXPECT_EQ(hw.wait_stderr(failed_, 1, 5s), failed_);
	hw.signal(SIGTERM);
	const run_result r = hw.wait(5s);
	EXPECT_TRUE(r.exited && r.status == 0) << r.status;
	p_.expect_untouched();
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own)));
}

TEST(Output, BadFormatIsACommandLineError)
{
	run_result r = run_program({HOSTWATCH_BIN, "-F", "xml"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Unknown report format 'xml' (text, json or none)\n"
	                 "Error in command line options. Exiting.\n");
}

} // namespace
