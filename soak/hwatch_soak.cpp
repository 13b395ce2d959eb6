/* In-process soak of the monitor: sets up as hostwatch's main does, then drives the poll cycle
 * back to back (argument: cycles, default 10,000) against the flapping peers of soak_peers,
 * reloading the configuration every RELOAD_EVERY cycles (alternating with soak-reload.cfg),
 * sampling talloc totals, open descriptors, heap and RSS, and judges them flat or growing. */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>
#include <vector>

#include "hostwatch.h"
#include "hwatch_openvpn.h"
#include "soak_figures.h"
#include "vorn/application.h"
#include "vorn/logging.h"
#include "vorn/select.h"
#include "vty/command.h"
#include "vty/vty.h"

static const struct log_info log_info = {};

/* One round of the peers' phases, in poll cycles. Samples are taken every `SAMPLE_EVERY` cycles,
 * which divides the round, so each sample meets the same phase in every round. */
struct soak_step {
	const char *phase;
	unsigned int cycles;
};
static const struct soak_step round_steps[] = {
    {"answer", 200},
    {"drop", 100},
    {"mute", 5}, /* each of these cycles waits out the CTRL time-out */
    {"refuse", 95},
};
constexpr unsigned int ROUND_CYCLES = 400;
constexpr unsigned int SAMPLE_EVERY = 100;
constexpr unsigned int WARMUP_CYCLES = 1000;
/* A reload every RELOAD_EVERY cycles, between two of them as at a slot: 1,000 over the default
 * run. Each sample follows an even number of them, back on soak.cfg. */
constexpr unsigned int RELOAD_EVERY = 10;
static_assert(SAMPLE_EVERY % (2 * RELOAD_EVERY) == 0);
/* How long an answer phase may wait for the OpenVPN probe's reconnection (it retries every 5 s). */
constexpr auto reconnect_limit = std::chrono::seconds(15);

/* What each sample holds, with the rise that still counts as flat. */
static const std::vector<struct soak_column> figure_columns = {
    {"oss_bytes", 512}, {"oss_blocks", 8},   {"null_bytes", 1024}, {"null_blocks", 16},
    {"fds", 1},         {"heap_bytes", 256}, {"rss_kib", 1024},
};

/* Report lines that show a peer or probe at work. */
static const char ctrl_seen[] = "\n    soak.value: 42\n";
static const char openvpn_seen[] = "\n      status: CONNECTED (SUCCESS)\n";
static const char ping_seen[] = "\n      latency: ";
static const char file_seen[] = "\n    flapping: round ";

struct soak_peers_process {
	pid_t pid = -1;
	FILE *to = nullptr;   /* phase names */
	FILE *from = nullptr; /* the port line, then one acknowledgement per phase */
	unsigned int ctrl_port = 0, openvpn_port = 0;
};

[[noreturn]] static void fail(const char *what)
{
	perror(what);
	exit(2);
}

static struct soak_peers_process start_peers(const std::string &dir, bool with_veth)
{
	struct soak_peers_process p;
	int to[2], from[2];
	char line[64];

	if (pipe2(to, O_CLOEXEC) < 0 || pipe2(from, O_CLOEXEC) < 0)
		fail("pipe");
	p.pid = fork();
	if (p.pid < 0)
		fail("fork");
	if (p.pid == 0) {
		dup2(to[0], 0);
		dup2(from[1], 1);
		if (with_veth)
			execl(SOAK_PEERS_BIN, "soak_peers", "-d", dir.c_str(), "-v", "soak1",
			      nullptr);
		else
			execl(SOAK_PEERS_BIN, "soak_peers", "-d", dir.c_str(), nullptr);
		_exit(127);
	}
	close(to[0]);
	close(from[1]);
	p.to = fdopen(to[1], "w");
	p.from = fdopen(from[0], "r");
	if (!p.to || !p.from || !fgets(line, sizeof(line), p.from) ||
	    sscanf(line, "ports %u %u", &p.ctrl_port, &p.openvpn_port) != 2)
		fail("soak_peers did not start");
	return p;
}

static void set_phase(struct soak_peers_process *p, const char *phase)
{
	char ack[64];

	fprintf(p->to, "%s\n", phase);
	fflush(p->to);
	if (!fgets(ack, sizeof(ack), p->from) || strncmp(ack, phase, strlen(phase)) != 0)
		fail("soak_peers did not take the phase");
}

static void stop_peers(struct soak_peers_process *p)
{
	int status;

	fclose(p->to);
	fclose(p->from);
	waitpid(p->pid, &status, 0);
}

static std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;

	text << in.rdbuf();
	return text.str();
}

static void replace_all(std::string &text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
}

/* The configuration of `template_path` with the directory and the peers' ports filled in, written
 * to `name` in the directory; its path. */
static std::string write_config(const std::string &dir, const struct soak_peers_process &p,
                                const char *template_path, const char *name)
{
	std::string text = read_file(template_path);
	const std::string path = dir + "/" + name;

	replace_all(text, "@DIR@", dir);
	replace_all(text, "@CTRL_PORT@", std::to_string(p.ctrl_port));
	replace_all(text, "@OPENVPN_PORT@", std::to_string(p.openvpn_port));
	std::ofstream(path) << text;
	return path;
}

/* Points descriptor `fd` at `path`, appended to, so that truncating it restarts it. */
static void redirect(int fd, const std::string &path)
{
	const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);

	if (file < 0 || dup2(file, fd) < 0)
		fail(path.c_str());
	close(file);
}

static long open_fds(void)
{
	DIR *d = opendir("/proc/self/fd");
	long n = 0;

	if (!d)
		fail("/proc/self/fd");
	while (const struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1; /* the directory's own descriptor */
}

static long rss_kib(void)
{
	long size = 0, resident = 0;
	FILE *f = fopen("/proc/self/statm", "re");

	if (!f || fscanf(f, "%ld %ld", &size, &resident) != 2)
		fail("/proc/self/statm");
	fclose(f);
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* Bytes the C library's allocator has handed out and not had back: what leaks outside talloc
 * (the libraries' own allocations, stdio) shows here long before it moves RSS by a page. */
static long heap_bytes(void)
{
	const struct mallinfo2 mi = mallinfo2();

	return (long)(mi.uordblks + mi.hblkhd);
}

/* Fills a row made before the run, so that sampling allocates nothing the heap figure would
 * count (a label of a few digits stays inside the string). */
static void take_sample(struct soak_row *row, unsigned int cycle)
{
	const long values[] = {(long)talloc_total_size(g_oss),
	                       (long)talloc_total_blocks(g_oss),
	                       (long)talloc_total_size(nullptr),
	                       (long)talloc_total_blocks(nullptr),
	                       open_fds(),
	                       heap_bytes(),
	                       rss_kib()};

	row->label = std::to_string(cycle);
	row->values.assign(std::begin(values), std::end(values));
}

static bool openvpn_connected(void)
{
	struct openvpn_client *client;

	llist_for_each_entry(client, &g_oss->openvpn_clients, list) {
		if (!client->connected)
			return false;
	}
	return true;
}

/* Runs the main loop alone until the OpenVPN probe is connected again; false after the limit. */
static bool wait_openvpn_connected(void)
{
	const auto end = std::chrono::steady_clock::now() + reconnect_limit;

	while (!openvpn_connected()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		vorn_select_main(1);
		usleep(10000);
	}
	return true;
}

/* The step of the round that `cycle` (counted from 0) falls in, and whether it begins there. */
static const struct soak_step *step_of(unsigned int cycle, bool *begins)
{
	unsigned int at = cycle % ROUND_CYCLES;

	for (const struct soak_step &s : round_steps) {
		if (at < s.cycles) {
			*begins = at == 0;
			return &s;
		}
		at -= s.cycles;
	}
	abort();
}

/* How often each phase met each sign of work in the reports. */
struct phase_tally {
	unsigned int cycles = 0, ctrl = 0, openvpn = 0, ping = 0, file = 0;
};

/* The report the last cycle wrote on descriptor 1, which is then emptied for the next one. */
static const std::string &take_report(std::string &report)
{
	struct stat st;

	if (fstat(1, &st) < 0)
		fail("report file");
	report.resize((size_t)st.st_size);
	if (pread(1, report.data(), report.size(), 0) != (ssize_t)report.size() ||
	    ftruncate(1, 0) < 0)
		fail("report file");
	return report;
}

static bool contains(const std::string &hay, const char *needle)
{
	return hay.find(needle) != std::string::npos;
}

/* Prints how often each distinct line appeared on the probes' standard error. */
static void summarize_errors(FILE *out, const std::string &path)
{
	std::ifstream in(path);
	std::map<std::string, unsigned int> lines;
	std::string line;
	unsigned int total = 0;

	while (std::getline(in, line)) {
		lines[line]++;
		total++;
	}
	fprintf(out, "\nstandard error: %u lines, %zu distinct\n", total, lines.size());
	for (const auto &[text, count] : lines)
		fprintf(out, "%8u  %s\n", count, text.c_str());
}

int main(int argc, char **argv)
{
	const unsigned int cycles = argc > 1 ? (unsigned int)atoi(argv[1]) : 10000;
	char dir_template[] = "/tmp/hwatch-soak.XXXXXX";
	std::vector<struct soak_row> rows;
	std::map<std::string, struct phase_tally> tally;
	std::vector<std::string> failures;
	std::string report;
	const char *failed_probe = nullptr;
	int init_failure;

	talloc_enable_null_tracking();
	if (!mkdtemp(dir_template))
		fail("mkdtemp");
	const std::string dir = dir_template;
	struct soak_peers_process peers = start_peers(dir, if_nametoindex("soak1") != 0);
	const std::string config = write_config(dir, peers, SOAK_CONFIG_TEMPLATE, "soak.cfg");
	const std::string reload_config =
	    write_config(dir, peers, SOAK_RELOAD_TEMPLATE, "soak-reload.cfg");
	unsigned int reloads = 0, failed_reloads = 0;

	/* The figures go to the original standard output; the reports and the probes' messages to
	 * files of the soak's directory. */
	FILE *out = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
	if (!out)
		fail("stdout");
	setvbuf(out, nullptr, _IOLBF, 0);
	redirect(1, dir + "/reports");
	redirect(2, dir + "/errors");

	vorn_init_logging2(nullptr, &log_info);
	init_failure = hwatch_monitor_start(&failed_probe);
	vorn_init_ignore_signals();
	if (vty_read_config_file(config.c_str(), nullptr) < 0) {
		fprintf(out, "Failed to parse the config file %s\n", config.c_str());
		return 2;
	}
	if (init_failure != 0)
		fprintf(out, "warning: the %s probe could not be initialised (%d)\n", failed_probe,
		        init_failure);

	fprintf(out, "soak: %u poll cycles in rounds of", cycles);
	for (const struct soak_step &s : round_steps)
		fprintf(out, " %s %u", s.phase, s.cycles);
	fprintf(out, "; sample every %u cycles%s\n", SAMPLE_EVERY,
	        if_nametoindex("soak0") ? "; veth soak0/soak1 flapping" : "");

	rows.assign(cycles / SAMPLE_EVERY + 1,
	            {std::string(), std::vector<long>(figure_columns.size())});
	take_sample(&rows[0], 0);
	const auto started = std::chrono::steady_clock::now();
	for (unsigned int cycle = 0; cycle < cycles; cycle++) {
		bool begins;
		const struct soak_step *step = step_of(cycle, &begins);
		struct phase_tally &t = tally[step->phase];

		if (begins) {
			set_phase(&peers, step->phase);
			if (step == &round_steps[0] && !wait_openvpn_connected())
				failures.push_back("cycle " + std::to_string(cycle) +
				                   ": the OpenVPN probe did not reconnect");
		}
		if (cycle % RELOAD_EVERY == RELOAD_EVERY / 2) {
			/* Read, then applied before the next cycle, as at a slot's start. */
			failed_reloads +=
			    !hwatch_reload_read((reloads % 2 ? config : reload_config).c_str());
			hwatch_reload_apply();
			reloads++;
		}
		hwatch_poll_cycle();
		vorn_select_main(1);

		const std::string &r = take_report(report);
		t.cycles++;
		t.ctrl += contains(r, ctrl_seen);
		t.openvpn += contains(r, openvpn_seen);
		t.ping += contains(r, ping_seen);
		t.file += contains(r, file_seen);
		if ((cycle + 1) % SAMPLE_EVERY == 0)
			take_sample(&rows[(cycle + 1) / SAMPLE_EVERY], cycle + 1);
	}
	const double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	stop_peers(&peers);

	fprintf(out, "%u cycles in %.0f s (%.1f per second), %u reloads (%u failed)\n\n", cycles,
	        seconds, cycles / seconds, reloads, failed_reloads);
	if (failed_reloads)
		failures.push_back("a reload of a good file failed");
	const bool flat = soak_judge(out, figure_columns, rows, WARMUP_CYCLES / SAMPLE_EVERY + 1);

	fprintf(out, "\nreports that showed: %8s %8s %8s %8s %8s\n", "cycles", "ctrl", "openvpn",
	        "ping", "file");
	for (const struct soak_step &s : round_steps) {
		const struct phase_tally &t = tally[s.phase];
		fprintf(out, "%19s: %8u %8u %8u %8u %8u\n", s.phase, t.cycles, t.ctrl, t.openvpn,
		        t.ping, t.file);
	}
	const struct phase_tally &answer = tally["answer"];
	if (answer.cycles && (answer.ctrl == 0 || answer.openvpn == 0 || answer.file == 0))
		failures.push_back("the answer phases never showed every peer and file");
	summarize_errors(out, dir + "/errors");
	for (const std::string &f : failures)
		fprintf(out, "FAILED: %s\n", f.c_str());

	for (const char *name : {"reports", "errors", "soak.cfg", "soak-reload.cfg", "flapping"})
		unlink((dir + "/" + name).c_str());
	rmdir(dir.c_str());
	return flat && failures.empty() ? 0 : 1;
}
