/* End-to-end tests of hostwatch under a service manager: the notify socket and its watchdog, the
 * configuration check, journal priorities on standard error, and a start with its standard
 * descriptors closed. */
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "ctrl_peer.h"
#include "loopback.h"
#include "monitor.h"
#include "notify_listener.h"
#include "process.h"
#include "tempdir.h"

namespace
{

TEST(Notify, ReadyOnceThenWatchdogAfterEachReport)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	const std::string names[] = {dir.file("notify"),
	                             "@hostwatch-test-notify-" + std::to_string(getpid())};

	for (const auto &name : names) {
		SCOPED_TRACE(name);
		notify_listener manager(name);
		child_process hw({HOSTWATCH_BIN, "-c", cfg}, {.env = {manager.env()}});

		EXPECT_EQ(manager.next(), "READY=1");
		for (unsigned i = 1; i <= 3; i++) {
			EXPECT_EQ(manager.next(), "WATCHDOG=1");
			EXPECT_EQ(count_of(hw.wait_stdout("root\n", i), "root\n"), i);
		}
	}
}

/* A reader that stops reading holds the monitor in its write of a report: the watchdog falls
 * silent, the slots that pass meanwhile are skipped and counted, and both come back once the
 * reader reads again. */
TEST(Notify, AStuckReaderSilencesTheWatchdogAndItsSlotsAreSkipped)
{
	temp_dir dir;
	const std::string prom = dir.file("hw.prom");
	/* A report of some 530 bytes: a few fill a pipe of one page. */
	const std::string cfg = dir.write(
	    "h.cfg", "no sysinfo\nfile big " + dir.write("big", std::string(500, 'x')) + "\n");
	notify_listener manager(dir.file("notify"));
	child_process hw({HOSTWATCH_BIN, "-c", cfg, "-P", prom},
	                 {.env = {manager.env()}, .stdout_capacity = 4096});

	ASSERT_EQ(manager.next(), "READY=1");
	unsigned heard = 0;
	while (manager.next(3s) == "WATCHDOG=1")
		heard++;
	EXPECT_GE(heard, 3u) << "reports went out until the pipe was full";
	EXPECT_LE(heard, 12u) << "the watchdog stopped while the pipe stayed full";
	const std::string stuck_metrics = read_file(prom);

	/* The reader reads again: the held report goes out, and the next ones on time. */
	const std::string &out = hw.wait_stdout("root\n", heard + 3, 10s);
	ASSERT_GE(count_of(out, "root\n"), heard + 3) << "reports resumed";
	EXPECT_EQ(manager.next(3s), "WATCHDOG=1");
	const std::string metrics = wait_file(prom, "hostwatch_cycles_skipped_total ", 1, 5s);
	EXPECT_NE(stuck_metrics, metrics);
	const size_t at = metrics.find("\nhostwatch_cycles_skipped_total ");
	ASSERT_NE(at, std::string::npos) << metrics;
	/* Stuck for at least two seconds after the write of the last report that went out. */
	EXPECT_GE(std::stoul(metrics.substr(at + 32)), 1u)
	    << "the slots of the stuck time were missed";
	EXPECT_TRUE(hw.running());
}

/* utime + stime of a process, in clock ticks. */
long cpu_ticks(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	/* The fields after the command name, which ends at the last ')': state is field 3, utime
	 * and stime are 14 and 15. */
	std::istringstream rest(stat.substr(stat.rfind(')') + 2));
	std::string field;
	long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && rest >> field; i++) {
		if (i == 14)
			utime = std::stol(field);
		if (i == 15)
			stime = std::stol(field);
	}
	return utime + stime;
}

/* -D started with standard input closed: the parent stays until the daemon has said it is ready
 * (and named itself the main process), the daemon idles between reports and its signal message
 * arrives. */
TEST(Daemon, ClosedStandardInputNeitherSpinsNorLosesSignals)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	notify_listener manager(dir.file("notify"));

	const run_result r = run_program({"/bin/sh", "-c",
	                                  "exec " + std::string(HOSTWATCH_BIN) + " -D -c " + cfg +
	                                      " <&- >report.log 2>errors.log"},
	                                 10s, {.cwd = dir.path(), .env = {manager.env()}});
	EXPECT_EQ(r.status, 0) << r.err;
	const std::string ready = manager.next(0ms);
	const std::vector<pid_t> daemons = pids_with_arg(cfg);
	ASSERT_EQ(daemons.size(), 1u);
	const pid_t daemon = daemons[0];
	EXPECT_EQ(ready, "READY=1\nMAINPID=" + std::to_string(daemon));

	const long before = cpu_ticks(daemon);
	std::this_thread::sleep_for(2s);
	const long used = cpu_ticks(daemon) - before;
	kill(daemon, SIGUSR2);
	std::string errors;
	for (int i = 0; i < 50 && errors.empty(); i++) {
		std::this_thread::sleep_for(100ms);
		std::ifstream f(dir.file("errors.log"));
		errors.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}
	kill(daemon, SIGKILL);
	/* A loop that spins uses the whole two seconds (2 * ticks per second). */
	EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used in 2 s";
	EXPECT_EQ(errors, "Signal 12 received\n");
}

TEST(Check, ReadsTheWholeConfigurationButTouchesNoPeer)
{
	temp_dir dir;
	/* Listeners that never accept: a connection made to one waits in its backlog. */
	loopback_server ctrl, openvpn;
	ASSERT_TRUE(ctrl.port && openvpn.port) << "bind";
	ASSERT_TRUE(ctrl.listen() && openvpn.listen());
	const std::string mark = dir.file("command-ran");
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n"
	                                           "ctrl-client gw 127.0.0.1 " +
	                                               std::to_string(ctrl.port) +
	                                               "\n get-variable x\n"
	                                               "openvpn 127.0.0.1 " +
	                                               std::to_string(openvpn.port) +
	                                               "\nshellcmd mark touch " + mark + "\n");

	for (const char *check : {"-t", "--check"}) {
		const run_result r = run_program({HOSTWATCH_BIN, check, "-c", cfg});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "Configuration OK: " + cfg + "\n");
		EXPECT_EQ(r.err, "");
	}
	EXPECT_FALSE(ctrl.connection_pending(0ms)) << "the CTRL peer was connected to";
	EXPECT_FALSE(openvpn.connection_pending(0ms)) << "the OpenVPN peer was connected to";
	EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the shell command ran";

	/* The same configuration started reaches all three, so the checks above can see them. */
	run_oneshot_file(cfg);
	EXPECT_TRUE(ctrl.connection_pending(3s));
	EXPECT_TRUE(openvpn.connection_pending(3s));
	EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

TEST(Check, AFailingLineGivesTheStartsMessagesAndStatus2)
{
	temp_dir dir;
	const std::string cfg =
	    dir.write("bad.cfg", "no sysinfo\nfile a /etc/hostname\nfile a x\n");

	const run_result start = run_oneshot_file(cfg);
	const run_result check = run_program({HOSTWATCH_BIN, "-t", "-c", cfg});
	EXPECT_EQ(check.status, 2);
	EXPECT_EQ(check.out, "");
	EXPECT_EQ(check.err, start.err);
	EXPECT_TRUE(check.err.ends_with(cfg + ":3: command failed: file a x\n" +
	                                "Failed to parse the config file " + cfg + "\n"))
	    << check.err;
}

/* Every line of `text` starts with `prefix`. */
bool each_line_starts_with(const std::string &text, const std::string &prefix)
{
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		if (!line.starts_with(prefix))
			return false;
	}
	return !text.empty();
}

TEST(Journal, PrioritiesOnlyWhenStandardErrorIsTheJournal)
{
	temp_dir dir;
	const uint16_t port = ctrl_unused_port();
	const std::string cfg =
	    dir.write("h.cfg", "no sysinfo\nctrl-client gw 127.0.0.1 " + std::to_string(port) +
	                           "\n get-variable x\n");
	const std::string ctrl_error = "CTRL 127.0.0.1:" + std::to_string(port) + " error: ";
	struct journal_case {
		const char *why;
		const char *stream; /* shell text for JOURNAL_STREAM */
		const char *error, *info;
	} cases[] = {
	    {"standard error is the journal", "$(stat -L -c %d:%i /proc/self/fd/2)", "<3>", "<6>"},
	    {"the journal is another stream", "$(stat -L -c %d:%i /proc/self/fd/1)", "", ""},
	    {"no journal", "", "", ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		child_process hw({"/bin/sh", "-c",
		                  std::string("JOURNAL_STREAM=") + c.stream + " exec " +
		                      HOSTWATCH_BIN + " -c " + cfg});
		EXPECT_TRUE(hw.wait_stderr("\n").starts_with(c.error + ctrl_error)) << hw.err();
		EXPECT_TRUE(each_line_starts_with(hw.err(), c.error + ctrl_error)) << hw.err();
		EXPECT_TRUE(hw.wait_stdout("root\n", 2).starts_with("root\n  gw\nroot\n  gw\n"))
		    << hw.out();

		/* The signal message and the memory report are informational, line by line. */
		hw.signal(SIGUSR1);
		ASSERT_NE(hw.wait_stderr("total").find("total"), std::string::npos) << hw.err();
		hw.drain(200ms);
		const std::string err = hw.err();
		const size_t from = err.find(c.info + std::string("Signal 10 received\n"));
		ASSERT_NE(from, std::string::npos) << err;
		std::string info = err.substr(from);
		/* Error lines of the next reports may follow. */
		info.resize(info.find(c.error + ctrl_error) == std::string::npos
		                ? info.size()
		                : info.find(c.error + ctrl_error));
		EXPECT_TRUE(each_line_starts_with(info, c.info)) << info;
		EXPECT_NE(info.find(c.info + std::string("talloc report on 'struct hwatch_state'")),
		          std::string::npos)
		    << info;
	}
}

} // namespace
