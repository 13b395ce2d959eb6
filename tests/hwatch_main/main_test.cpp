/* End-to-end tests of the hostwatch program: command line, configuration file, report rhythm,
 * signals and daemon mode. */
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "loopback.h"
#include "process.h"
#include "tempdir.h"

namespace
{

// Compared byte for byte with the program's output, so a new or reworded option needs the same
// change here.
const std::string usage =
    "Usage: hostwatch\n"
    "  -h --help                  This text.\n"
    "  -o --oneshot               Oneshot mode. Execute queries once, then exit.\n"
    "  -c --config-file filename  The config file to use.\n"
    "  -d option --debug=DRLL:DCC:DMM:DRR:DRSL:DNM  Enable debugging.\n"
    "  -D --daemonize             Fork the process into a background daemon.\n"
    "  -s --disable-color         Do not print ANSI colors in the log\n"
    "  -T --timestamp             Prefix every log line with a timestamp.\n"
    "  -e --log-level number      Set a global loglevel.\n"
    "  -V --version               Print the version of hostwatch.\n"
    "  -t --check                 Check the config file, touching no peer, then exit.\n"
    "  -F --format FORMAT         Report format: text (default), json or none.\n"
    "  -O --output FILE           Append the reports to FILE; SIGHUP reopens it.\n"
    "  -P --prometheus-file FILE  Write each cycle's Prometheus metrics to FILE.\n"
    "  -L --listen ADDR:PORT      Serve the metrics over HTTP at ADDR:PORT/metrics.\n";
// The last line on standard error when the option parser refuses the command line. The parser's
// own diagnostic comes before it.
const std::string options_error = "Error in command line options. Exiting.\n";

// Runs the built program with the given arguments and a limit of 10 seconds. The path of the
// binary goes in front as argv[0], so callers pass only what a user would type after the name.
run_result hostwatch(const std::vector<std::string> &args, const run_options &opts = {})
{
	std::vector<std::string> argv{HOSTWATCH_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_program(argv, 10s, opts);
}

// One command line and its outcome. The two texts treat empty differently: an empty out is not
// compared at all, while an empty err_end demands that standard error stay empty.
struct cmdline_case {
	const char *why;
	std::vector<std::string> args;
	int status;
	std::string out;     /* exact, unless empty */
	std::string err_end; /* the end of standard error */
};

/* The command-line table; every row runs in an empty directory, so no row can read a
 * configuration file by accident. */
TEST(CommandLine, StatusesAndTexts)
{
	// In these rows a refused option ends with 255, and left-over words or an unreadable
	// configuration with 2. "--d" is ambiguous because --debug, --disable-color and --daemonize
	// all begin with it.
	const cmdline_case cases[] = {
	    {"help prints the usage lines", {"-h"}, 0, usage, ""},
	    {"long help", {"--help"}, 0, usage, ""},
	    {"an exiting option wins over left-over words", {"extra", "-h"}, 0, usage, ""},
	    {"left-over words",
	     {"extra"},
	     2,
	     "",
	     "Unsupported positional arguments on command line\n"},
	    {"unknown option", {"-q"}, 255, "", options_error},
	    {"missing argument", {"-c"}, 255, "", options_error},
	    {"ambiguous long prefix", {"--d"}, 255, "", options_error},
	    {"no configuration file in the working directory",
	     {},
	     2,
	     "",
	     "Failed to parse the config file hostwatch.cfg\n"},
	    {"a configuration file that does not exist",
	     {"-c", "missing.cfg"},
	     2,
	     "",
	     "Failed to parse the config file missing.cfg\n"},
	};
	temp_dir dir;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		run_result r = hostwatch(c.args, {.cwd = dir.path()});
		EXPECT_TRUE(r.exited);
		EXPECT_EQ(r.status, c.status);
		if (!c.out.empty()) {
			EXPECT_EQ(r.out, c.out);
		}
		if (c.err_end.empty()) {
			EXPECT_EQ(r.err, "");
		} else {
			// Only the end is fixed, since other diagnostics may come before the final message.
			EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
		}
	}
}

/* An address that cannot be listened on ends the start with status 1 before any report; a
 * one-shot run serves nothing and does not try. */
TEST(CommandLine, AnAddressThatCannotBeListenedOnEndsTheStart)
{
	// Holds a port for the whole test, which gives the last row of the table an address that is
	// certainly in use.
	loopback_server taken;
	ASSERT_TRUE(taken.listen());
	const std::string busy = "127.0.0.1:" + std::to_string(taken.port);
	// The rows go from the form of the address to its port, then to the address itself, and last
	// to what the system refuses. The longest port is far beyond 64 bits: it must be reported as
	// out of range, not wrap round to some valid number. "127.1" is a short form that some address
	// parsers accept and this one does not.
	const struct {
		std::string address;
		std::string reason;
	} cases[] = {
	    {"127.0.0.1", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"127.0.0.1:", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"127.0.0.1:http", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"127.0.0.1:-1", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"::1:9642", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"[::1:9642", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"[::1]9642", "expected A.B.C.D:PORT or [IPv6 address]:PORT"},
	    {"127.0.0.1:0", "port out of range (1-65535)"},
	    {"127.0.0.1:65536", "port out of range (1-65535)"},
	    {"127.0.0.1:100000000000000000000009642", "port out of range (1-65535)"},
	    {"localhost:9642", "not an IPv4 address"},
	    {"127.1:9642", "not an IPv4 address"},
	    {"[127.0.0.1]:9642", "not an IPv6 address"},
	    {"[fe80::1%lo]:9642", "not an IPv6 address"},
	    /* An address of no interface of the host: nothing is sent to it. */
	    {"192.0.2.1:9642", "Cannot assign requested address"},
	    {busy, "Address already in use"},
	};
	temp_dir dir;
	// An empty configuration is valid, so the address is the only thing that can end the start.
	const std::string cfg = dir.write("h.cfg", "");

	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		const run_result r = hostwatch({"-c", cfg, "--listen", c.address});
		EXPECT_TRUE(r.exited && r.status == 1) << r.status;
		EXPECT_EQ(r.out, "");
		// The whole of standard error is compared, so the message must quote the address as given
		// and nothing else may be logged.
		EXPECT_EQ(r.err, "Cannot listen on " + c.address + ": " + c.reason + "\n");
	}
	/* What the message quotes from the command line is escaped. */
	const run_result r = hostwatch({"-c", cfg, "-L", "\x1b[2J:1"});
	// The argument holds a real escape byte, which would act on a terminal if printed raw. It must
	// come out as the four characters \x1b.
	EXPECT_EQ(r.err, "Cannot listen on \\x1b[2J:1: not an IPv4 address\n");

	// The same busy address that ended the start in the table does no harm here.
	const run_result oneshot = hostwatch({"-o", "-c", cfg, "-L", busy});
	EXPECT_TRUE(oneshot.exited && oneshot.status == 0) << oneshot.err;
	EXPECT_TRUE(oneshot.out.starts_with("root\n")) << oneshot.out;
	EXPECT_EQ(oneshot.err, "");
}

TEST(CommandLine, ParserDiagnosticPrecedesTheExitMessage)
{
	run_result r = hostwatch({"-q"});

	EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
	// The table above checks how this output ends; being longer than that last line, it must hold
	// the parser's message as well.
	EXPECT_GT(r.err.size(), options_error.size());
}

TEST(CommandLine, VersionNamesProgramAndVersionAndLicence)
{
	run_result r = hostwatch({"-V"});

	EXPECT_EQ(r.status, 0);
	// Only the program's name is checked and not the version number, so a release does not break
	// the test.
	EXPECT_TRUE(r.out.starts_with("hwatch ")) << r.out;
	EXPECT_NE(r.out.find("GPL"), std::string::npos);
}

TEST(CommandLine, AbbreviatedLongOptionsAndLoggingSwitchesAreAccepted)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");

	// "--one" and "--config" are each the beginning of exactly one long option, so the parser
	// accepts them for --oneshot and --config-file. The logging switches must leave the report
	// unchanged.
	run_result r = hostwatch(
	    {"--one", "--config", cfg, "--log-level", "5", "-s", "-T", "-d", "DRLL:DCC,1"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "root\n");
}

TEST(Config, DefaultReportHoldsSysinfoAndNoSysinfoLeavesOnlyRoot)
{
	temp_dir dir;
	dir.write("hostwatch.cfg", "");

	// Without -c the program reads hostwatch.cfg from its working directory, hence the cwd.
	run_result r = hostwatch({"-o"}, {.cwd = dir.path()});
	EXPECT_EQ(r.status, 0) << r.err;
	// The load figures change from run to run, so only the fixed beginning is compared.
	EXPECT_TRUE(r.out.starts_with("root\n  sysinfo\n    load: ")) << r.out;

	// Both comment signs, an empty line and an indented comment must pass without a warning; the
	// last check below wants standard error empty.
	dir.write("hostwatch.cfg", "! comment\n\n   # another\nno sysinfo\n");
	r = hostwatch({"-o"}, {.cwd = dir.path()});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "root\n");
	EXPECT_EQ(r.err, "");
}

TEST(Config, FailingLineNamesFileAndLineAndEndsTheStart)
{
	temp_dir dir;
	const std::string cfg = dir.write("bad.cfg", "no sysinfo\n\nbogus command here\nsysinfo\n");

	run_result r = hostwatch({"-o", "-c", cfg});
	EXPECT_EQ(r.status, 2);
	// No report may appear, although the first line was accepted.
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, cfg + ":3: unknown command: bogus command here\n" +
	                     "Failed to parse the config file " + cfg + "\n");
}

TEST(Rhythm, OneshotPrintsExactlyOneReport)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");

	run_result r = hostwatch({"-o", "-c", cfg});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "root\n");
}

TEST(Rhythm, ReportsReachAPipeOncePerSecond)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg});

	/* The first report comes at once and each is flushed as it is printed. */
	EXPECT_EQ(hw.wait_stdout("root\n", 1, 900ms), "root\n");
	// The clock starts after the first report. Four reports in all then mean three more periods,
	// about 3 seconds.
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(count_of(hw.wait_stdout("root\n", 4, 6s), "root\n"), 4u);
	const auto took = std::chrono::steady_clock::now() - start;
	// This allows 100 ms less than the three periods, for the delay between the first report and
	// the start of the clock. A program printing faster than once per second would fail here.
	EXPECT_GE(took, 2900ms);
}

TEST(Rhythm, EndsWhenTheReaderOfItsReportsGoesAway)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");

	/* The pipeline ends only when hostwatch does. */
	run_result r = run_program(
	    {"/bin/sh", "-c", "exec " + std::string(HOSTWATCH_BIN) + " -c " + cfg + " | head -n 1"},
	    10s);
	// head leaves after one line, so a later report finds no reader. The shell waits for both
	// sides of the pipe, and a monitor that ignored the error would run into the time limit.
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.out, "root\n");
	// This message can appear only if the failed write comes back as an error; the default action
	// of SIGPIPE would end the program silently. The exit status is not checked, as a pipeline
	// returns that of head.
	EXPECT_EQ(r.err, "Error writing the report: Broken pipe\n");
}

TEST(Signals, Usr2GivesOnlyTheMessageAndUsr1AddsTheMemoryReport)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg});
	// The first report shows that the program is up. By default SIGUSR1 and SIGUSR2 end a process,
	// so one sent before the handlers are in place would kill it.
	ASSERT_GE(count_of(hw.wait_stdout("root\n"), "root\n"), 1u) << hw.err();

	hw.signal(SIGUSR2);
	EXPECT_EQ(hw.wait_stderr("Signal 12 received\n", 1, 3s), "Signal 12 received\n");
	// Output that should not come cannot be waited for, so the test collects for 300 ms and then
	// checks that the message is still alone.
	hw.drain(300ms);
	EXPECT_EQ(hw.err(), "Signal 12 received\n");

	/* Each message is a line of its own, the memory report on the lines after it. */
	hw.signal(SIGUSR1);
	// The text holds everything received since the start, so the SIGUSR2 message still stands
	// first. Waiting for "total" lets the beginning of the talloc report arrive before the
	// comparison.
	EXPECT_TRUE(hw.wait_stderr("total", 1, 3s)
	                .starts_with("Signal 12 received\nSignal 10 received\ntalloc report on "
	                             "'struct hwatch_state'"))
	    << hw.err();
}

TEST(Signals, EachSignalGivesItsOwnMessage)
{
	temp_dir dir;
	const std::string cfg = dir.write("h.cfg", "no sysinfo\n");
	child_process hw({HOSTWATCH_BIN, "-c", cfg});
	ASSERT_GE(count_of(hw.wait_stdout("root\n"), "root\n"), 1u) << hw.err();

	// The next signal goes out only after the message of the last one has been seen. Standard
	// signals do not queue: two of the same number pending together are delivered once, and a
	// message would be missing.
	for (unsigned i = 0; i < 3; i++) {
		hw.signal(SIGUSR2);
		ASSERT_EQ(count_of(hw.wait_stderr("Signal 12 received\n", i + 1, 3s),
		                   "Signal 12 received\n"),
		          i + 1);
	}
	EXPECT_EQ(hw.err(), "Signal 12 received\nSignal 12 received\nSignal 12 received\n");
}

TEST(Daemon, KeepsWorkingDirectoryAndOutput)
{
	temp_dir dir;
	dir.write("status.txt", "alive\n");
	// The watched path is relative on purpose: it is found only if the daemon stays in the
	// directory it was started from.
	const std::string cfg = dir.write("daemon.cfg", "no sysinfo\nfile st status.txt\n");
	const std::string log = dir.file("report.log");

	run_result r =
	    run_program({"/bin/sh", "-c",
	                 "exec " + std::string(HOSTWATCH_BIN) + " -D -c " + cfg + " > report.log"},
	                10s, {.cwd = dir.path()});
	EXPECT_TRUE(r.exited);
	// This is the status of the process that was started, which returns while the daemon goes on
	// running.
	EXPECT_EQ(r.status, 0) << r.err;

	std::string report;
	// Polls the log for up to 5 seconds, 50 rounds of 100 ms, until two reports are there. The
	// second shows that the daemon keeps writing to the output it inherited.
	for (int i = 0; i < 50 && count_of(report, "root\n") < 2; i++) {
		std::this_thread::sleep_for(100ms);
		std::ifstream f(log);
		report.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}
	// The daemon is not a child of this test and its pid is unknown. The path of the configuration
	// lies in this test's own directory, so it serves to find the process by its arguments.
	const std::vector<pid_t> daemons = pids_with_arg(cfg);
	for (pid_t pid : daemons)
		kill(pid, SIGKILL);
	// Exactly one process may be left: none would mean that the daemon died, two that the process
	// it was forked from stayed.
	EXPECT_EQ(daemons.size(), 1u);
	EXPECT_TRUE(report.starts_with("root\n  file\n    st: alive\nroot\n")) << report;
}

} // namespace
