/* Benchmarks: CPU time per poll cycle and peak RSS of hostwatch for small and large
 * configurations, its start-up on large configurations, and the cost of one ctlprobe get, each
 * printed beside its goal and a reference measured in the same run (collectd on the same work
 * when it is installed). Needs root (network namespaces, raw ICMP); run it with bench/run. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ctrl_peer.h"
#include "http_client.h"
#include "hwatch_rtnl.h"
#include "process.h"
#include "tempdir.h"

using std::string;
using std::vector;
using steady = std::chrono::steady_clock;

static unsigned cycles = 10;

/* A benchmark that cannot go on: thrown, so that the processes, namespaces and files made so far
 * are ended and removed as the stack unwinds. */
struct bench_failure : std::runtime_error {
	using std::runtime_error::runtime_error;
};

[[noreturn]] static void fail(const string &why)
{
	throw bench_failure(why);
}

/* CPU time the scheduler has given all threads of the process, in nanoseconds. */
static unsigned long long cpu_ns(pid_t pid)
{
	unsigned long long total = 0;
	const string tasks = "/proc/" + std::to_string(pid) + "/task";
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
		std::ifstream f(task.path() / "schedstat");
		unsigned long long ns = 0;
		if (f >> ns)
			total += ns;
	}
	if (ec)
		fail("cannot read the tasks of " + std::to_string(pid));
	return total;
}

/* A "Key:" line of /proc/PID/status, in MiB. */
static double status_mib(pid_t pid, const string &key)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	for (string line; std::getline(f, line);)
		if (line.rfind(key + ":", 0) == 0)
			return std::stod(line.substr(key.size() + 1)) / 1024.0;
	fail("no " + key + " in the status of " + std::to_string(pid));
}

static double median(vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

static string format(const char *fmt, double value)
{
	char buf[160];
	snprintf(buf, sizeof(buf), fmt, value);
	return buf;
}

static string verdict(bool met)
{
	return met ? "met" : "MISSED";
}

/* One process watched over a measuring window. A process that reports (hostwatch) is measured
 * per report, one that does not (collectd, the idle floor) per second of the window. */
struct watched {
	string what;
	std::unique_ptr<child_process> proc;
	string report_mark; /* counted in its standard output, or empty */
	unsigned long long cpu_start = 0;
	unsigned reports_start = 0;
	/* Results */
	double cpu_ms = 0; /* per report, or per second */
	double period_ms = 0;
	double hwm_mib = 0, anon_mib = 0;
};

static unsigned reports_of(watched &w)
{
	w.proc->drain();
	return w.report_mark.empty() ? 0 : count_of(w.proc->out(), w.report_mark);
}

/* Starts each process, waits for its first report (or two seconds), then measures all of them
 * over the same window of `cycles` reports of the first one. */
static void measure_together(vector<watched> &set)
{
	for (watched &w : set) {
		if (!w.report_mark.empty() &&
		    count_of(w.proc->wait_stdout(w.report_mark, 1, 120s), w.report_mark) < 1)
			fail("no first report from " + w.what + ": " + w.proc->err());
	}
	std::this_thread::sleep_for(2s);
	/* The window starts and ends with a report of the first process: whole cycles of it. */
	watched &lead = set.front();
	const unsigned before = reports_of(lead);
	while (reports_of(lead) == before)
		lead.proc->drain(10ms);
	for (watched &w : set) {
		w.reports_start = reports_of(w);
		w.cpu_start = cpu_ns(w.proc->pid());
	}
	const auto start = steady::now();
	while (reports_of(lead) < lead.reports_start + cycles) {
		for (watched &w : set)
			w.proc->drain();
		lead.proc->drain(10ms);
		if (steady::now() - start > cycles * std::chrono::minutes(1))
			fail("too few reports from " + lead.what + ": " + lead.proc->err());
	}
	const double window_ms =
	    std::chrono::duration<double, std::milli>(steady::now() - start).count();
	for (watched &w : set) {
		const unsigned reports = reports_of(w) - w.reports_start;
		const double cpu_ms = (cpu_ns(w.proc->pid()) - w.cpu_start) / 1e6;
		if (!w.report_mark.empty() && reports == 0)
			fail("no report from " + w.what + " in the window");
		w.cpu_ms = w.report_mark.empty() ? cpu_ms / (window_ms / 1000) : cpu_ms / reports;
		w.period_ms = w.report_mark.empty() ? 0 : window_ms / reports;
		w.hwm_mib = status_mib(w.proc->pid(), "VmHWM");
		w.anon_mib = status_mib(w.proc->pid(), "RssAnon");
	}
}

/* Starts `argv` as the last of `set`; its reports are counted by `mark`, or none when empty. */
static void watch_process(vector<watched> &set, const string &what, const vector<string> &argv,
                          const string &mark = "root\n")
{
	watched &w = set.emplace_back();
	w.what = what;
	w.report_mark = mark;
	w.proc = std::make_unique<child_process>(argv);
}

/* Measures one monitor alone. */
/* Other builds of hostwatch to measure beside this one (HWBENCH_COMPARE="LABEL=PATH,..."), and
 * their figures of the last configuration measured, which the next row shows. */
static vector<std::pair<string, string>> compared;
static vector<watched> last_compared;

/* `argv` with this build's hostwatch replaced by `binary`. */
static vector<string> with_binary(vector<string> argv, const string &binary)
{
	std::replace(argv.begin(), argv.end(), string(HOSTWATCH_BIN), binary);
	return argv;
}

/* Measures one monitor, beside the compared builds on the same configuration. */
static watched measure_monitor(const string &what, const vector<string> &argv)
{
	vector<watched> set;
	watch_process(set, what, argv);
	for (const auto &[label, binary] : compared)
		watch_process(set, "  the same, " + label, with_binary(argv, binary));
	measure_together(set);
	last_compared.clear();
	for (size_t i = 1; i < set.size(); i++)
		last_compared.push_back(std::move(set[i]));
	/* Wrappers such as "ip netns exec" must have become the monitor itself. */
	std::ifstream comm("/proc/" + std::to_string(set[0].proc->pid()) + "/comm");
	string name;
	if (!(comm >> name) || name != "hostwatch")
		fail(what + ": process is " + name + ", not hostwatch");
	return std::move(set[0]);
}

static void header()
{
	printf("%-44s %9s %10s %8s %8s %8s  %s\n", "configuration", "CPU ms", "per item", "period",
	       "peak MiB", "anon MiB", "reference / goal");
}

static void row(const watched &m, const string &per_item, const string &reference)
{
	printf("%-44s %9.3f %10s %8.0f %8.2f %8.2f  %s\n", m.what.c_str(), m.cpu_ms,
	       per_item.c_str(), m.period_ms, m.hwm_mib, m.anon_mib, reference.c_str());
	for (const watched &c : last_compared)
		printf("%-44s %9.3f %10s %8.0f %8.2f %8.2f  this build x%.2f of it\n",
		       c.what.c_str(), c.cpu_ms, "", c.period_ms, c.hwm_mib, c.anon_mib,
		       m.cpu_ms / c.cpu_ms);
	last_compared.clear();
	fflush(stdout);
}

/* Figures of one short-lived process. */
struct process_figures {
	double wall_ms;
	double cpu_ms;
};

/* Starts `argv` once with its output thrown away and takes its wall and CPU time (user and
 * system); the exit status must be `status`. */
static process_figures run_once(const vector<string> &argv, int expected_status = 0)
{
	vector<char *> args;
	for (const string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	const auto start = steady::now();
	pid_t pid;
	if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
		fail("cannot start " + argv[0]);
	posix_spawn_file_actions_destroy(&actions);
	int status;
	struct rusage ru;
	if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != expected_status)
		fail(argv[0] + " ended otherwise than with status " +
		     std::to_string(expected_status));
	return {std::chrono::duration<double, std::milli>(steady::now() - start).count(),
	        (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
	            (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3};
}

/* Medians of `runs` runs of each command, run in turn (a, b, a, b, ...) so that both meet the
 * same load of the machine. */
static vector<process_figures> measure_interleaved(const vector<vector<string>> &commands,
                                                   unsigned runs)
{
	vector<vector<double>> wall(commands.size()), cpu(commands.size());
	for (unsigned i = 0; i < runs; i++) {
		for (size_t c = 0; c < commands.size(); c++) {
			const process_figures f = run_once(commands[c]);
			wall[c].push_back(f.wall_ms);
			cpu[c].push_back(f.cpu_ms);
		}
	}
	vector<process_figures> result;
	for (size_t c = 0; c < commands.size(); c++)
		result.push_back({median(wall[c]), median(cpu[c])});
	return result;
}

/* The path of the ip tool. */
static string ip_path()
{
	for (const char *p : {"/usr/bin/ip", "/bin/ip", "/usr/sbin/ip", "/sbin/ip"})
		if (access(p, X_OK) == 0)
			return p;
	fail("ip (iproute2) is not installed");
}

static void run_or_fail(const vector<string> &argv)
{
	const run_result r = run_program(argv, 120s);
	if (!r.exited || r.status != 0)
		fail(argv[0] + " failed: " + r.err);
}

/* A named network namespace holding `devices` network devices, each up with its own IPv4
 * address; removed at scope end. */
class device_namespace
{
      public:
	device_namespace(const temp_dir &dir, unsigned devices)
	    : name_("hwbench" + std::to_string(getpid()) + "_" + std::to_string(devices))
	{
		run_or_fail({ip_path(), "netns", "add", name_});
		string batch = "link set lo up\n";
		for (unsigned i = 0; i < devices; i++)
			batch += device_lines(i);
		run_or_fail({ip_path(), "-n", name_, "-batch", dir.write(name_ + ".batch", batch)});
	}
	~device_namespace() { run_program({ip_path(), "netns", "del", name_}); }
	device_namespace(const device_namespace &) = delete;
	device_namespace &operator=(const device_namespace &) = delete;

	const string &name() const { return name_; }
	static string device(unsigned i) { return "hwb" + std::to_string(i); }

      private:
	/* Devices come as veth pairs (0 with 1, 2 with 3, ...), which every kernel has. */
	static string device_lines(unsigned i)
	{
		string lines;
		if (i % 2 == 0)
			lines = "link add " + device(i) + " type veth peer name " + device(i + 1) +
			        "\n";
		return lines + "link set " + device(i) + " up\naddr add 10." +
		       std::to_string(i / 250 + 1) + "." + std::to_string(i % 250) + ".1/24 dev " +
		       device(i) + "\n";
	}
	string name_;
};

/* CPU time of this thread, in milliseconds. */
static double thread_cpu_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Runs one dump as the monitor requests it and reads every reply without looking at it. */
static void run_dump(struct mnl_socket *nl, const struct rtnl_dump *dump, uint32_t seq)
{
	alignas(struct nlmsghdr) static char buf[32768];
	const struct nlmsghdr *nlh = rtnl_put_dump_request(buf, dump, seq);
	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
		fail("cannot send a netlink dump request");
	const unsigned portid = mnl_socket_get_portid(nl);
	ssize_t n;
	while ((n = mnl_socket_recvfrom(nl, buf, sizeof(buf))) > 0)
		if (mnl_cb_run(buf, n, seq, portid, nullptr, nullptr) <= 0)
			break;
	if (n <= 0)
		fail("netlink dump failed");
}

/* CPU time of the monitor's two dumps (links without statistics, IPv4 addresses) made from this
 * process in the namespace, `runs` times `spacing` apart: the median. Once a second, as the
 * monitor makes them, they meet the same cold caches; back to back they show the warm cost. */
static double netlink_dumps_ms(const string &netns, unsigned runs,
                               std::chrono::milliseconds spacing)
{
	const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	const int other = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
	if (own < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0)
		fail("cannot enter the namespace " + netns);
	struct mnl_socket *nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
	if (setns(own, CLONE_NEWNET) != 0)
		fail("cannot return to the bench's namespace");
	close(own);
	close(other);
	if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
		fail("cannot open a netlink socket");

	vector<double> ms;
	uint32_t seq = 1;
	for (unsigned i = 0; i <= runs; i++) {
		std::this_thread::sleep_for(spacing);
		const double start = thread_cpu_ms();
		run_dump(nl, &rtnl_link_dump, seq++);
		run_dump(nl, &rtnl_addr_dump, seq++);
		if (i > 0) /* the first one sets the socket's receive size */
			ms.push_back(thread_cpu_ms() - start);
	}
	mnl_socket_close(nl);
	return median(ms);
}

static string repeat_lines(unsigned n, const std::function<string(unsigned)> &line)
{
	string text;
	for (unsigned i = 0; i < n; i++)
		text += line(i);
	return text;
}

static unsigned rounds = 5, round_seconds = 30;

/* Proportional and unique set sizes (USS: the private pages, clean and dirty), in kB. */
struct memory_use {
	double pss_kb = 0, uss_kb = 0;
};

static memory_use smaps_memory(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
	memory_use m;
	bool pss = false;
	/* After the line of the address range, "Key:   value kB" lines. */
	for (string line; std::getline(f, line);) {
		char key[32];
		double kb;
		if (sscanf(line.c_str(), "%31s %lf", key, &kb) != 2)
			continue;
		if (string(key) == "Pss:") {
			m.pss_kb = kb;
			pss = true;
		} else if (string(key) == "Private_Clean:" || string(key) == "Private_Dirty:") {
			m.uss_kb += kb;
		}
	}
	if (!pss)
		fail("no Pss in the smaps_rollup of " + std::to_string(pid));
	return m;
}

/* One program of the side-by-side rounds, and its figures of each round. */
struct round_process {
	string what;
	vector<string> argv;
	string report_mark;    /* each report has one in its standard output; or empty */
	string written;        /* a file it must have written by the end of a round; or empty */
	vector<double> cpu_us; /* per round: the median CPU time of its seconds, in us */
	vector<double> pss_kb, uss_kb; /* per round, at its end */
};

static round_process side(const string &what, const vector<string> &argv, const string &report_mark,
                          const string &written = "")
{
	round_process p;
	p.what = what;
	p.argv = argv;
	p.report_mark = report_mark;
	p.written = written;
	return p;
}

/* Starts all of `set` together, lets them settle, then takes each one's CPU time once a second
 * for `round_seconds`; `rounds` times, each with fresh processes (so placed anew on the CPUs).
 * The endpoint at `http_port`, when one of them serves it, is scraped once a second, as
 * Prometheus would. */
static void run_rounds(vector<round_process> &set, uint16_t http_port)
{
	for (unsigned round = 0; round < rounds; round++) {
		vector<std::unique_ptr<child_process>> procs;
		for (const round_process &p : set)
			procs.push_back(std::make_unique<child_process>(p.argv));
		const std::jthread scraper([&](const std::stop_token &stop) {
			while (!stop.stop_requested()) {
				http_get(http_port, "/metrics", 1s);
				std::this_thread::sleep_for(1s);
			}
		});
		for (size_t i = 0; i < set.size(); i++)
			if (!set[i].report_mark.empty() &&
			    count_of(procs[i]->wait_stdout(set[i].report_mark, 1, 120s),
			             set[i].report_mark) < 1)
				fail("no first report from " + set[i].what + ": " +
				     procs[i]->err());
		std::this_thread::sleep_for(3s);

		vector<vector<double>> deltas(set.size());
		vector<unsigned long long> last(set.size());
		vector<unsigned> reports(set.size());
		const auto start = steady::now();
		for (size_t i = 0; i < set.size(); i++) {
			procs[i]->drain();
			reports[i] = set[i].report_mark.empty()
			                 ? 0
			                 : count_of(procs[i]->out(), set[i].report_mark);
			last[i] = cpu_ns(procs[i]->pid());
		}
		for (unsigned s = 1; s <= round_seconds; s++) {
			std::this_thread::sleep_until(start + s * 1s);
			for (size_t i = 0; i < set.size(); i++) {
				const unsigned long long now = cpu_ns(procs[i]->pid());
				deltas[i].push_back((now - last[i]) / 1e3);
				last[i] = now;
				procs[i]->drain();
			}
		}
		for (size_t i = 0; i < set.size(); i++) {
			round_process &p = set[i];
			if (!procs[i]->running())
				fail(p.what + " ended: " + procs[i]->err());
			/* A program that reports must have reported about once a second. */
			const unsigned made =
			    p.report_mark.empty()
			        ? round_seconds
			        : count_of(procs[i]->out(), p.report_mark) - reports[i];
			if (made + 2 < round_seconds)
				fail(p.what + " made " + std::to_string(made) + " reports in " +
				     std::to_string(round_seconds) + " s");
			if (!p.written.empty() && !std::filesystem::exists(p.written))
				fail(p.what + " has not written " + p.written);
			p.cpu_us.push_back(median(deltas[i]));
			const memory_use m = smaps_memory(procs[i]->pid());
			p.pss_kb.push_back(m.pss_kb);
			p.uss_kb.push_back(m.uss_kb);
		}
	}
}

/* `of`'s CPU time over `to`'s, round by round. */
static vector<double> ratios(const round_process &of, const round_process &to)
{
	vector<double> r;
	for (size_t i = 0; i < of.cpu_us.size(); i++)
		r.push_back(of.cpu_us[i] / to.cpu_us[i]);
	return r;
}

/* "median [lowest-highest]" of `v`. */
static string median_range(const vector<double> &v, const char *fmt = "%.2f")
{
	const auto [low, high] = std::minmax_element(v.begin(), v.end());
	return format(fmt, median(v)) + " [" + format(fmt, *low) + "-" + format(fmt, *high) + "]";
}

/* The memory of `argv` running alone for ten seconds, past its first cycles. */
static memory_use lone_memory(const vector<string> &argv)
{
	child_process proc(argv);
	for (unsigned s = 0; s < 10; s++) {
		std::this_thread::sleep_for(1s);
		proc.drain();
	}
	if (!proc.running())
		fail(argv[0] + " ended: " + proc.err());
	return smaps_memory(proc.pid());
}

/* Wakes once a second and writes one short line, as a monitor with nothing to do would: what a
 * cycle costs on this machine before any probe runs. */
[[noreturn]] static void idle_floor()
{
	for (;;) {
		poll(nullptr, 0, 1000);
		if (write(1, "root\n", 5) != 5)
			exit(0);
	}
}

/* The collectd binary, or empty. */
static string collectd_path()
{
	for (const char *p : {"/usr/sbin/collectd", "/usr/bin/collectd"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

/* collectd on the work of (b): load, memory, uptime, netlink on lo and ping 127.0.0.1 once a
 * second, writing its values as CSV into `dir` as hostwatch writes its report. */
static string collectd_config(const temp_dir &dir)
{
	const string base = dir.path() + "/collectd";
	std::filesystem::create_directories(base);
	return dir.write("collectd.conf", "Interval 1\n"
	                                  "BaseDir \"" +
	                                      base +
	                                      "\"\n"
	                                      "PIDFile \"" +
	                                      base +
	                                      "/collectd.pid\"\n"
	                                      "TypesDB \"/usr/share/collectd/types.db\"\n"
	                                      "LoadPlugin logfile\n"
	                                      "<Plugin logfile>\n  LogLevel warning\n  File \"" +
	                                      base +
	                                      "/collectd.log\"\n</Plugin>\n"
	                                      "LoadPlugin load\nLoadPlugin memory\n"
	                                      "LoadPlugin uptime\nLoadPlugin netlink\n"
	                                      "LoadPlugin ping\nLoadPlugin csv\n"
	                                      "<Plugin netlink>\n  Interface \"lo\"\n</Plugin>\n"
	                                      "<Plugin ping>\n  Host \"127.0.0.1\"\n</Plugin>\n"
	                                      "<Plugin csv>\n  DataDir \"" +
	                                      base + "/csv\"\n</Plugin>\n");
}

static int run_benchmarks(int argc, char **argv)
{
	if (argc > 1)
		cycles = static_cast<unsigned>(std::max(1, atoi(argv[1])));
	if (const char *c = getenv("HWBENCH_COMPARE")) {
		std::istringstream list(c);
		for (string entry; std::getline(list, entry, ',');) {
			const size_t eq = entry.find('=');
			if (eq == string::npos || eq == 0)
				fail("HWBENCH_COMPARE takes LABEL=PATH,...: " + entry);
			compared.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
		}
	}
	if (const char *r = getenv("HWBENCH_ROUNDS"))
		rounds = static_cast<unsigned>(std::max(1, atoi(r)));
	if (const char *r = getenv("HWBENCH_ROUND_SECONDS"))
		round_seconds = static_cast<unsigned>(std::max(3, atoi(r)));
	if (geteuid() != 0)
		fail("run as root: the benchmarks use network namespaces and raw ICMP sockets");
	const string self = std::filesystem::canonical("/proc/self/exe");

	temp_dir dir;
	const string hw = HOSTWATCH_BIN;
	auto config = [&](const string &name, const string &text) {
		return dir.write(name + ".cfg", text);
	};
	vector<string> goals;
	auto goal = [&](const string &what, bool met, const string &figures) {
		goals.push_back(what + ": " + figures + ": " + verdict(met));
	};

	printf("hostwatch benchmarks\n\n");
	/* (b) side by side with the limit program, the idle floor and collectd when installed, in
	 * rounds */
	const string status_file = dir.write("status", "ok\n");
	const string b_cfg =
	    config("b", "file status " + status_file + "\nnetdev lo\nping 127.0.0.1\n");
	const string prom_file = dir.path() + "/b.prom";
	const string none_prom_file = dir.path() + "/b-none.prom";
	const uint16_t http_port = loopback_server().port;
	vector<round_process> sides = {
	    side("limit program (bench/limit_b.cpp)", {LIMIT_B_BIN, status_file}, "root\n"),
	    side("hostwatch (b), text, -P FILE", {hw, "-P", prom_file, "-c", b_cfg}, "root\n",
	         prom_file),
	    side("hostwatch (b), -F none -P FILE",
	         {hw, "-F", "none", "-P", none_prom_file, "-c", b_cfg}, "", none_prom_file),
	    side("hostwatch (b), -F json", {hw, "-F", "json", "-c", b_cfg}, "\n"),
	    side("hostwatch (b), -L, a scrape a second",
	         {hw, "-L", "127.0.0.1:" + std::to_string(http_port), "-c", b_cfg}, "root\n"),
	    side("idle floor: poll 1 s + one write", {self, "--idle-floor"}, "root\n"),
	};
	/* Compared builds go last, so that the rows above keep their places. */
	const size_t first_compared = sides.size();
	for (const auto &[label, binary] : compared)
		sides.push_back(side(
		    "  text, -P, " + label,
		    {binary, "-P", dir.path() + "/" + label + ".prom", "-c", b_cfg}, "root\n"));
	const string collectd = collectd_path();
	if (!collectd.empty())
		sides.push_back(side("collectd on the same work",
		                     {collectd, "-f", "-C", collectd_config(dir)}, ""));
	printf("(b) sysinfo, file, netdev lo, ping 127.0.0.1: %u rounds of %u s side by side; CPU: "
	       "median of one-second deltas of schedstat (all threads), median of the rounds "
	       "[range]; ratios: per round in the same window, median [range]\n",
	       rounds, round_seconds);
	run_rounds(sides, http_port);
	/* Memory with one hostwatch running, so that its text is its own as on a host. */
	const memory_use lone = lone_memory({hw, "-P", dir.path() + "/lone.prom", "-c", b_cfg});
	const memory_use lone_limit = lone_memory({LIMIT_B_BIN, status_file});
	printf("%-38s %16s %12s  %s\n", "process", "CPU us/s", "PSS/USS kB", "reference / goal");
	const round_process &limit = sides[0], &text = sides[1], &none = sides[2];
	for (const round_process &p : sides) {
		string ref;
		if (p.what.rfind("  text", 0) == 0)
			ref = "this build's text -P x" + median_range(ratios(text, p)) + " of it";
		else if (p.what.rfind("hostwatch", 0) == 0 && &p != &text && &p != &none)
			ref =
			    "x" + median_range(ratios(p, text)) + " the text report (goal <= x1.2)";
		else if (&p != &limit && p.what.rfind("idle", 0) != 0)
			ref = "x" + median_range(ratios(p, limit)) + " the limit";
		printf("%-38s %16s %5.0f/%-6.0f  %s\n", p.what.c_str(),
		       median_range(p.cpu_us, "%.0f").c_str(), median(p.pss_kb), median(p.uss_kb),
		       ref.c_str());
	}
	printf("%-38s %16s %5.0f/%-6.0f  %s\n", "hostwatch (b), -P, alone", "", lone.pss_kb,
	       lone.uss_kb, "memory with no other hostwatch running");
	printf("%-38s %16s %5.0f/%-6.0f  %s\n", "limit program, alone", "", lone_limit.pss_kb,
	       lone_limit.uss_kb, "");
	for (size_t i = first_compared; i < first_compared + compared.size(); i++) {
		const memory_use m = lone_memory(sides[i].argv);
		printf("%-38s %16s %5.0f/%-6.0f  %s\n", (sides[i].what + ", alone").c_str(), "",
		       m.pss_kb, m.uss_kb, "");
	}
	for (const round_process *p : {&text, &none}) {
		const vector<double> r = ratios(*p, limit);
		goal(p->what + " CPU <= x1.10 the limit program's", median(r) <= 1.10,
		     "x" + median_range(r) + format(" (limit %.0f us/s)", median(limit.cpu_us)));
	}
	for (size_t i = 3; i < sides.size(); i++)
		if (sides[i].what.rfind("hostwatch", 0) == 0) {
			const vector<double> r = ratios(sides[i], text);
			goal(sides[i].what + " <= x1.2 the text report", median(r) <= 1.2,
			     "x" + median_range(r));
		}
	/* collectd's figures: measured in the rounds when it is installed, else the reference
	 * figures of an earlier side-by-side run on this machine. */
	double collectd_pss = 1386;
	string collectd_note = "collectd's PSS 1,386 kB: reference figure from the issue, not "
	                       "measured in this run";
	if (!collectd.empty()) {
		collectd_pss = median(sides.back().pss_kb);
		collectd_note = format("collectd's PSS %.0f kB measured in this run", collectd_pss);
		printf("collectd / hostwatch CPU: x%s\n",
		       median_range(ratios(sides.back(), text)).c_str());
	} else {
		printf("%-38s %16s %5d/%-6d  %s\n", "collectd 5.12 on the same work", "2,094-2,507",
		       1386, 0,
		       format("reference figure from the issue, not measured in this run (USS not "
		              "given); x%.1f-",
		              2094 / median(text.cpu_us))
		           .c_str());
		printf("%-38s %16s %12s  x%.1f hostwatch's CPU\n", "", "", "",
		       2507 / median(text.cpu_us));
	}
	goal("hostwatch (b) -P alone: PSS <= 0.45 x collectd's", lone.pss_kb <= 0.45 * collectd_pss,
	     format("%.0f kB", lone.pss_kb) + format(" against %.0f kB, ", 0.45 * collectd_pss) +
	         collectd_note);
	goal("hostwatch (b) -P alone: USS <= 400 kB", lone.uss_kb <= 400,
	     format("%.0f kB", lone.uss_kb) +
	         format(" (the limit program alone: %.0f kB)", lone_limit.uss_kb));
	fflush(stdout);
	printf("\n%u poll cycles per configuration; CPU: scheduler run time per cycle; period: "
	       "report to report; RSS: peak (VmHWM) and private anonymous at the end\n",
	       cycles);
	header();
	const watched a = measure_monitor("(a) default configuration", {hw, "-c", config("a", "")});
	row(a, "", "");

	/* (c) file watchers, each on its own file */
	vector<watched> files;
	for (unsigned n : {1000u, 10000u}) {
		const string text = repeat_lines(n, [&](unsigned i) {
			const string name = "f" + std::to_string(i);
			return "file " + name + " " + dir.write(name, "x\n") + "\n";
		});
		files.push_back(measure_monitor("(c) " + std::to_string(n) + " file watchers",
		                                {hw, "-c", config("c", "no sysinfo\n" + text)}));
		row(files.back(), format("%.2f us", files.back().cpu_ms * 1e3 / n),
		    n == 1000u ? ""
		               : format("x%.1f the 1,000 (goal <= x10.5)",
		                        files[1].cpu_ms / files[0].cpu_ms));
	}
	goal("(c) 1,000 file watchers: <= 6 us each", files[0].cpu_ms * 1e3 / 1000 <= 6,
	     format("%.2f us", files[0].cpu_ms * 1e3 / 1000));
	goal("(c) 10,000 file watchers <= x10.5 the 1,000",
	     files[1].cpu_ms <= 10.5 * files[0].cpu_ms,
	     format("x%.1f", files[1].cpu_ms / files[0].cpu_ms));

	/* (d) network devices in a private namespace, beside the same two dumps made in-process;
	 * and one device among the 1,000 */
	for (unsigned n : {100u, 1000u}) {
		device_namespace ns(dir, n);
		const string text = repeat_lines(
		    n, [](unsigned i) { return "netdev " + device_namespace::device(i) + "\n"; });
		const watched d = measure_monitor("(d) " + std::to_string(n) + " netdevs (veth)",
		                                  {ip_path(), "netns", "exec", ns.name(), hw, "-c",
		                                   config("d", "no sysinfo\n" + text)});
		const double dumps = netlink_dumps_ms(ns.name(), cycles, 1s);
		const double warm = netlink_dumps_ms(ns.name(), 20, 0ms);
		row(d, format("%.2f us", d.cpu_ms * 1e3 / n),
		    format("the two dumps in-process once a second: %.3f ms", dumps) +
		        format(" (back to back: %.3f ms), ", warm) +
		        format("x%.2f (goal <= x1.5)", d.cpu_ms / dumps));
		if (n == 1000u) {
			goal("(d) 1,000 netdevs: <= 10 us each", d.cpu_ms * 1e3 / n <= 10,
			     format("%.2f us", d.cpu_ms * 1e3 / n));
			goal("(d) 1,000 netdevs <= x1.5 the two dumps", d.cpu_ms <= 1.5 * dumps,
			     format("x%.2f", d.cpu_ms / dumps));
			/* One device among many is asked for by name, not dumped with all of them.
			 */
			const watched one =
			    measure_monitor("(d) 1 of 1000 netdevs (veth)",
			                    {ip_path(), "netns", "exec", ns.name(), hw, "-c",
			                     config("d1", "no sysinfo\nnetdev " +
			                                      device_namespace::device(0) + "\n")});
			row(one, "",
			    format("x%.3f the two dumps in-process once a second",
			           one.cpu_ms / dumps));
		}
	}

	/* (f) shell commands: the monitor's own cost of each (its children's time is theirs), the
	 * difference to the same configuration without them in the same window */
	const unsigned commands = 10;
	const string command_lines = repeat_lines(
	    commands, [](unsigned i) { return "shellcmd c" + std::to_string(i) + " true\n"; });
	vector<watched> shells;
	watch_process(shells, "(f) 10 shell commands (true)",
	              {hw, "-c", config("f", "no sysinfo\n" + command_lines)});
	watch_process(shells, "(f) nothing configured", {hw, "-c", config("f0", "no sysinfo\n")});
	measure_together(shells);
	const double per_command_us = (shells[0].cpu_ms - shells[1].cpu_ms) * 1e3 / commands;
	row(shells[0], format("%.1f us", per_command_us),
	    "less the empty configuration beside it, per command (goal <= 60 us)");
	row(shells[1], "", "");
	goal("(f) a shell command's cost in hostwatch <= 60 us", per_command_us <= 60,
	     format("%.1f us", per_command_us));

	/* (e) CTRL clients on a local peer */
	ctrl_peer peer;
	for (unsigned v = 0; v < 10; v++)
		peer.set("var" + std::to_string(v), std::to_string(v * 1000));
	const string port = std::to_string(peer.port());
	const string clients = repeat_lines(10, [&](unsigned c) {
		return "ctrl-client gw" + std::to_string(c) + " 127.0.0.1 " + port + "\n" +
		       repeat_lines(10, [](unsigned v) {
			       return " get-variable var" + std::to_string(v) + "\n";
		       });
	});
	const watched e = measure_monitor("(e) 10 CTRL clients x 10 variables",
	                                  {hw, "-c", config("e", "no sysinfo\n" + clients)});
	row(e, format("%.2f us", e.cpu_ms * 1e3 / 100), "");

	/* Start-up: reading large configurations, up to a last line that fails, so that only the
	 * reading is timed */
	printf("\n%-44s %9s %10s  %s\n", "start-up (median of 3 runs)", "CPU ms", "wall ms",
	       "reference / goal");
	struct {
		const char *what;
		std::function<string(unsigned)> line;
	} const startups[] = {
	    {"file", [](unsigned i) { return "file f" + std::to_string(i) + " /f\n"; }},
	    {"netdev", [](unsigned i) { return "netdev d" + std::to_string(i) + "\n"; }},
	    {"get-variable",
	     [](unsigned i) { return " get-variable v" + std::to_string(i) + "\n"; }},
	};
	for (const auto &s : startups) {
		vector<process_figures> runs;
		for (unsigned n : {10000u, 100000u}) {
			const string head =
			    string(s.what) == "get-variable" ? "ctrl-client gw 127.0.0.1 1\n" : "";
			const string cfg =
			    config(string("start_") + s.what,
			           head + repeat_lines(n, s.line) + "end of bench\n");
			vector<double> wall, cpu;
			for (unsigned i = 0; i < 3; i++) {
				const process_figures f = run_once({hw, "-o", "-c", cfg}, 2);
				wall.push_back(f.wall_ms);
				cpu.push_back(f.cpu_ms);
			}
			runs.push_back({median(wall), median(cpu)});
			const string what = std::to_string(n) + " " + s.what + " lines";
			const double ratio = runs.back().cpu_ms / runs.front().cpu_ms;
			printf("%-44s %9.1f %10.1f  %s\n", what.c_str(), runs.back().cpu_ms,
			       runs.back().wall_ms,
			       n == 10000u
			           ? ""
			           : format("x%.1f the 10,000 (goal <= x12)", ratio).c_str());
			if (n == 100000u)
				goal(string("start-up: 100,000 ") + s.what +
				         " lines <= x12 the 10,000",
				     ratio <= 12, format("x%.1f", ratio));
		}
	}

	/* ctlprobe get against the peer beside /bin/true, run in turn */
	const unsigned runs = 100;
	const vector<process_figures> procs = measure_interleaved(
	    {{CTLPROBE_BIN, "127.0.0.1", port, "get", "var1"}, {"/bin/true"}}, runs);
	printf("\n%-44s %9s %10s  %s\n",
	       ("process (median of " + std::to_string(runs) + " runs each, in turn)").c_str(),
	       "CPU ms", "wall ms", "reference / goal");
	const double ratio = procs[0].wall_ms / procs[1].wall_ms;
	printf("%-44s %9.3f %10.3f  %s\n", "ctlprobe get", procs[0].cpu_ms, procs[0].wall_ms,
	       format("x%.2f the wall time of /bin/true (goal <= x2)", ratio).c_str());
	printf("%-44s %9.3f %10.3f\n", "/bin/true", procs[1].cpu_ms, procs[1].wall_ms);
	goal("ctlprobe get <= x2 /bin/true", ratio <= 2, format("x%.2f", ratio));

	printf("\ngoals:\n");
	for (const string &g : goals)
		printf("  %s\n", g.c_str());
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1 && string(argv[1]) == "--idle-floor")
		idle_floor();
	try {
		return run_benchmarks(argc, argv);
	} catch (const bench_failure &failure) {
		fprintf(stderr, "bench: %s\n", failure.what());
		return 1;
	}
}
