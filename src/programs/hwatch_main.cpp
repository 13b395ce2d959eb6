/* hostwatch: reads its configuration, then prints a report of every probe once a second (or once
 * with -o) from a timer of the main loop. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sysexits.h>
#include <talloc.h>
#include <unistd.h>

#include "hostwatch.h"
#include "hwatch_journal.h"
#include "hwatch_notify.h"
#include "hwatch_options.h"
#include "report_http.h"
#include "report_sink.h"
#include "vorn/application.h"
#include "vorn/logging.h"
#include "vorn/select.h"
#include "vorn/timer.h"
#include "vty/command.h"
#include "vty/vty.h"

static const struct log_info log_info = {};

static void print_usage(void)
{
	puts("Usage: hostwatch");
}

static void print_help(void)
{
	puts("  -h --help                  This text.");
	puts("  -o --oneshot               Oneshot mode. Execute queries once, then exit.");
	puts("  -c --config-file filename  The config file to use.");
	puts("  -d option --debug=DRLL:DCC:DMM:DRR:DRSL:DNM  Enable debugging.");
	puts("  -D --daemonize             Fork the process into a background daemon.");
	puts("  -s --disable-color         Do not print ANSI colors in the log");
	puts("  -T --timestamp             Prefix every log line with a timestamp.");
	puts("  -e --log-level number      Set a global loglevel.");
	puts("  -V --version               Print the version of hostwatch.");
	puts("  -t --check                 Check the config file, touching no peer, then exit.");
	puts("  -F --format FORMAT         Report format: text (default), json or none.");
	puts("  -O --output FILE           Append the reports to FILE; SIGHUP reopens it.");
	puts("  -P --prometheus-file FILE  Write each cycle's Prometheus metrics to FILE.");
	puts("  -L --listen ADDR:PORT      Serve the metrics over HTTP at ADDR:PORT/metrics.");
}

static void handle_options(int argc, char **argv)
{
	static const struct option long_options[] = {
	    {"help", no_argument, nullptr, 'h'},
	    {"oneshot", no_argument, nullptr, 'o'},
	    {"config-file", required_argument, nullptr, 'c'},
	    {"debug", required_argument, nullptr, 'd'},
	    {"daemonize", no_argument, nullptr, 'D'},
	    {"disable-color", no_argument, nullptr, 's'},
	    {"log-level", required_argument, nullptr, 'e'},
	    {"timestamp", no_argument, nullptr, 'T'},
	    {"version", no_argument, nullptr, 'V'},
	    {"check", no_argument, nullptr, 't'},
	    {"format", required_argument, nullptr, 'F'},
	    {"output", required_argument, nullptr, 'O'},
	    {"prometheus-file", required_argument, nullptr, 'P'},
	    {"listen", required_argument, nullptr, 'L'},
	    {nullptr, 0, nullptr, 0},
	};
	static const char options_error[] = "Error in command line options. Exiting.\n";
	static const char positional_error[] = "Unsupported positional arguments on command line\n";
	int c, format;

	while ((c = getopt_long(argc, argv, "hoc:d:Dse:TVtF:O:P:L:", long_options, nullptr)) !=
	       -1) {
		switch (c) {
		case 'h':
			print_usage();
			print_help();
			exit(0);
		case 'o':
			hwatch_options.oneshot = true;
			break;
		case 'c':
			hwatch_options.config_file = optarg;
			break;
		case 'd':
			log_parse_category_mask(vorn_stderr_target, optarg);
			break;
		case 'D':
			hwatch_options.daemonize = true;
			break;
		case 's':
			log_set_use_color(vorn_stderr_target, 0);
			break;
		case 'T':
			log_set_print_timestamp(vorn_stderr_target, 1);
			break;
		case 'e':
			log_set_log_level(vorn_stderr_target, atoi(optarg));
			break;
		case 'V':
			print_version(1);
			exit(0);
		case 't':
			hwatch_options.check = true;
			break;
		case 'F':
			format = hwatch_report_format_parse(optarg);
			if (format < 0) {
				fprintf(stderr, "Unknown report format '%s' (text, json or none)\n",
				        optarg);
				fwrite(options_error, 1, sizeof(options_error) - 1, stderr);
				exit(255);
			}
			hwatch_options.format = (enum hwatch_report_format)format;
			break;
		case 'O':
			hwatch_options.output_file = optarg;
			break;
		case 'P':
			hwatch_options.metrics_file = optarg;
			break;
		case 'L':
			hwatch_options.listen_address = optarg;
			break;
		default:
			fwrite(options_error, 1, sizeof(options_error) - 1, stderr);
			exit(255);
		}
	}

	if (argc > optind) {
		fwrite(positional_error, 1, sizeof(positional_error) - 1, stderr);
		exit(2);
	}
}

/* The handler only records the signal in a pipe; the main loop reports it, so that neither
 * stdio nor the talloc walk runs in the middle of the code the signal interrupted. */
static int signal_pipe[2] = {-1, -1};
static struct vorn_fd signal_fd;

static void signal_handler(int sig)
{
	const int saved_errno = errno;
	const unsigned char byte = (unsigned char)sig;

	(void)!write(signal_pipe[1], &byte, 1);
	errno = saved_errno;
}

/* The end asked for by SIGTERM or SIGINT: the -P files go, so that their samples vanish rather
 * than go stale; the listener closes with the process, so that scrapes fail at once. The exit
 * runs the shell commands' clean-up. A stop asked for is a success: status 0, which systemd
 * counts as a clean stop without a SuccessExitStatus= of its own. */
[[noreturn]] static void end_on_request(void)
{
	hwatch_metrics_remove();
	hwatch_notify("STOPPING=1");
	exit(0);
}

static void report_pending_signals(void)
{
	unsigned char sigs[64];
	ssize_t n;

	while ((n = read(signal_pipe[0], sigs, sizeof(sigs))) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			/* A hang-up reopens the -O file (log rotation) and reads the configuration
			 * again; their failures are error lines, not informational ones. */
			if (sigs[i] == SIGHUP) {
				if (hwatch_options.output_file)
					hwatch_output_reopen();
				hwatch_reload_read(hwatch_options.config_file);
				continue;
			}
			if (sigs[i] == SIGTERM || sigs[i] == SIGINT)
				end_on_request();
			hwatch_journal_info(true);
			fprintf(stderr, "Signal %u received\n", (unsigned int)sigs[i]);
			if (sigs[i] == SIGUSR1)
				talloc_report(g_oss, stderr);
			hwatch_journal_info(false);
		}
	}
}

static int signal_fd_cb(struct vorn_fd *, unsigned int)
{
	report_pending_signals();
	return 0;
}

static void install_signal_handlers(void)
{
	if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
		perror("signal pipe");
		exit(1);
	}
	signal_fd.fd = signal_pipe[0];
	signal_fd.when = VORN_FD_READ;
	signal_fd.cb = signal_fd_cb;
	vorn_fd_register(&signal_fd);

	signal(SIGUSR1, signal_handler);
	signal(SIGUSR2, signal_handler);
}

static void reported(int rc, bool on_time)
{
	/* SIGPIPE is ignored, so a reader that has gone away (`hostwatch | head`, a journal stream
	 * that closed) would otherwise leave the monitor reporting into nothing. */
	if (rc == EPIPE)
		exit(1);
	/* The watchdog hears from a monitor that is alive and on time: one whose reports cannot
	 * be written, or come late, falls silent. */
	if (rc == 0 && on_time)
		hwatch_notify("WATCHDOG=1");
	if (hwatch_options.oneshot) {
		report_pending_signals();
		exit(rc != 0 ? 1 : 0);
	}
}

/* A descriptor 0, 1 or 2 that the starter left closed would be taken by the next open (the
 * signal pipe, a socket) and then written to as standard output or replaced by -D's /dev/null:
 * /dev/null takes each closed one first. */
static void open_closed_std_fds(void)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		/* The lowest free descriptor is this one. */
		if (open("/dev/null", O_RDWR) != fd)
			exit(1);
	}
}

/* Shell commands start with no capability. A monitor that is not root holds CAP_NET_RAW for
 * pinging either from its program file (setcap) or from its starter's ambient set (the systemd
 * unit's AmbientCapabilities=); the ambient set would pass it on to every program the monitor
 * starts, the inheritable set to programs whose file asks for it. Both are emptied, the ambient
 * one explicitly although an empty inheritable set empties it too; the monitor keeps its
 * permitted and effective sets. The raw calls, as the C library wraps neither capget nor capset:
 * a capability library would be one more mapped for these three calls. */
static void clear_inherited_capabilities(void)
{
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3];

	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
	    syscall(SYS_capget, &header, sets) == 0) {
		for (auto &set : sets)
			set.inheritable = 0;
		if (syscall(SYS_capset, &header, sets) == 0)
			return;
	}
	fprintf(stderr, "Cannot clear the capabilities that shell commands would inherit: %s\n",
	        strerror(errno));
	exit(1);
}

int main(int argc, char **argv)
{
	open_closed_std_fds();
	hwatch_journal_init();
	vorn_init_logging2(nullptr, &log_info);
	clear_inherited_capabilities();
	/* Before the options: -V prints the shell's application information. A probe whose init
	 * failed is left out of the reports. */
	hwatch_monitor_start(nullptr);
	handle_options(argc, argv);
	g_oss->check_only = hwatch_options.check;

	install_signal_handlers();
	vorn_init_ignore_signals();
	/* A hang-up reloads the configuration, a terminal's of a run in the foreground too, as
	 * daemons do. */
	signal(SIGHUP, signal_handler);

	if (vty_read_config_file(hwatch_options.config_file, nullptr) < 0) {
		fprintf(stderr, "Failed to parse the config file %s\n", hwatch_options.config_file);
		/* A name that does not resolve yet may resolve once the network is up: a status of
		 * its own lets a service manager retry, where a bad line stays bad. */
		exit(g_oss->name_unresolved ? EX_NOHOST : 2);
	}
	if (hwatch_options.check) {
		printf("Configuration OK: %s\n", hwatch_options.config_file);
		exit(0);
	}
	if (hwatch_output_open() < 0)
		exit(1);
	/* A one-shot run serves nothing. */
	if (hwatch_options.listen_address && !hwatch_options.oneshot &&
	    report_http_listen(hwatch_options.listen_address) < 0)
		exit(1);

	if (hwatch_options.daemonize && vorn_daemonize() < 0) {
		perror("Error during daemonize");
		exit(1);
	}
	hwatch_notify_ready(hwatch_options.daemonize);
	vorn_daemonize_done();

	/* From here on the monitor has files of its own to remove at its end; a one-shot run is
	 * ended by these signals at once, with its report unfinished. */
	if (!hwatch_options.oneshot) {
		signal(SIGTERM, signal_handler);
		signal(SIGINT, signal_handler);
	}
	hwatch_schedule_start(hwatch_options.oneshot, reported);

	for (;;)
		vorn_select_main(0);
}
