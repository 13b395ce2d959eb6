/* Benchmarks: CPU time per poll cycle and peak RSS of hostwatch for small and large
 * configurations, and the cost of one ctlprobe get, each printed beside a reference measured in
 * the same run. Needs root (network namespaces, raw ICMP); run it with bench/run. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ctrl_peer.h"
#include "process.h"
#include "tempdir.h"

using std::string;
using std::vector;
using steady = std::chrono::steady_clock;

/* Figures of one monitor run. */
struct monitor_figures {
	double cpu_ms;    /* CPU time per poll cycle */
	double period_ms; /* time from one report to the next */
	double hwm_mib;   /* peak resident set */
	double anon_mib;  /* private anonymous memory at the end */
};

/* Figures of one short-lived process, medians over the runs. */
struct process_figures {
	double wall_ms;
	double cpu_ms;
};

static unsigned cycles = 5;

[[noreturn]] static void fail(const string &why)
{
	fprintf(stderr, "bench: %s\n", why.c_str());
	exit(1);
}

/* CPU time the scheduler has given the process, in nanoseconds. */
static unsigned long long cpu_ns(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
	unsigned long long ns = 0;
	if (!(f >> ns))
		fail("cannot read the schedstat of " + std::to_string(pid));
	return ns;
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

/* Runs the monitor until it has printed one report more than `cycles`, and takes the figures
 * between the first report and the last, so that start-up and the configuration are left out. */
static monitor_figures measure_monitor(const vector<string> &argv)
{
	child_process hw(argv);
	const string &first = hw.wait_stdout("root\n", 1, 120s);
	if (count_of(first, "root\n") < 1)
		fail("no first report from " + argv.back() + ": " + hw.err());
	/* Wrappers such as "ip netns exec" must have become the monitor itself. */
	std::ifstream comm("/proc/" + std::to_string(hw.pid()) + "/comm");
	string name;
	if (!(comm >> name) || name != "hostwatch")
		fail("process " + std::to_string(hw.pid()) + " is " + name + ", not hostwatch");
	const unsigned long long cpu_start = cpu_ns(hw.pid());
	const auto wall_start = steady::now();

	const string &all = hw.wait_stdout("root\n", 1 + cycles, cycles * 30s);
	if (count_of(all, "root\n") < 1 + cycles)
		fail("too few reports from " + argv.back() + ": " + hw.err());
	const double cpu = (cpu_ns(hw.pid()) - cpu_start) / 1e6 / cycles;
	const double period =
	    std::chrono::duration<double, std::milli>(steady::now() - wall_start).count() / cycles;
	return {cpu, period, status_mib(hw.pid(), "VmHWM"), status_mib(hw.pid(), "RssAnon")};
}

static double median(vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

/* Starts `argv` with its output thrown away, `runs` times, and takes the median wall and CPU
 * time (user and system) of a run. */
static process_figures measure_process(const vector<string> &argv, unsigned runs)
{
	vector<char *> args;
	for (const string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

	vector<double> wall, cpu;
	for (unsigned i = 0; i < runs; i++) {
		const auto start = steady::now();
		pid_t pid;
		if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
			fail("cannot start " + argv[0]);
		int status;
		struct rusage ru;
		if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 0)
			fail(argv[0] + " failed");
		wall.push_back(
		    std::chrono::duration<double, std::milli>(steady::now() - start).count());
		cpu.push_back((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
		              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
	}
	posix_spawn_file_actions_destroy(&actions);
	return {median(wall), median(cpu)};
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

/* One line of the table. */
static void row(const string &what, const monitor_figures &m, const string &per_item,
                const string &reference)
{
	printf("%-38s %9.3f %10s %8.0f %8.2f %8.2f  %s\n", what.c_str(), m.cpu_ms, per_item.c_str(),
	       m.period_ms, m.hwm_mib, m.anon_mib, reference.c_str());
	fflush(stdout);
}

static string format(const char *fmt, double value)
{
	char buf[128];
	snprintf(buf, sizeof(buf), fmt, value);
	return buf;
}

static string repeat_lines(unsigned n, const std::function<string(unsigned)> &line)
{
	string text;
	for (unsigned i = 0; i < n; i++)
		text += line(i);
	return text;
}

int main(int argc, char **argv)
{
	if (argc > 1)
		cycles = static_cast<unsigned>(std::max(1, atoi(argv[1])));
	if (geteuid() != 0)
		fail("run as root: the benchmarks use network namespaces and raw ICMP sockets");

	temp_dir dir;
	const string hw = HOSTWATCH_BIN;
	auto config = [&](const string &name, const string &text) {
		return dir.write(name + ".cfg", text);
	};

	printf("hostwatch benchmarks: %u poll cycles per configuration\n", cycles);
	printf("CPU: scheduler run time per cycle; period: report to report; RSS: peak (VmHWM) and "
	       "private anonymous at the end\n\n");
	printf("%-38s %9s %10s %8s %8s %8s  %s\n", "configuration", "CPU ms", "per item", "period",
	       "peak MiB", "anon MiB", "reference / target");

	/* (a) and (b) */
	const monitor_figures a = measure_monitor({hw, "-c", config("a", "")});
	row("(a) default configuration", a, "", "");

	const string status_file = dir.write("status", "ok\n");
	const monitor_figures b = measure_monitor(
	    {hw, "-c",
	     config("b", "file status " + status_file + "\nnetdev lo\nping 127.0.0.1\n")});
	row("(b) sysinfo, file, netdev lo, ping", b, "", "target < 0.2 ms, < 2 MiB");

	/* (c) file watchers, each on its own file */
	vector<monitor_figures> files;
	for (unsigned n : {1000u, 10000u}) {
		const string text = repeat_lines(n, [&](unsigned i) {
			const string name = "f" + std::to_string(i);
			return "file " + name + " " + dir.write(name, "x\n") + "\n";
		});
		files.push_back(measure_monitor({hw, "-c", config("c", "no sysinfo\n" + text)}));
		row("(c) " + std::to_string(n) + " file watchers", files.back(),
		    format("%.2f us", files.back().cpu_ms * 1e3 / n),
		    n == 1000u
		        ? ""
		        : format("x%.1f for 10x the watchers", files[1].cpu_ms / files[0].cpu_ms));
	}

	/* (d) network devices in a private namespace, beside the two ip dumps as processes */
	vector<monitor_figures> devs;
	for (unsigned n : {100u, 1000u}) {
		device_namespace ns(dir, n);
		const string text = repeat_lines(
		    n, [](unsigned i) { return "netdev " + device_namespace::device(i) + "\n"; });
		devs.push_back(measure_monitor({ip_path(), "netns", "exec", ns.name(), hw, "-c",
		                                config("d", "no sysinfo\n" + text)}));
		const process_figures link =
		    measure_process({ip_path(), "-n", ns.name(), "-o", "link", "show"}, 20);
		const process_figures addr =
		    measure_process({ip_path(), "-n", ns.name(), "-o", "-4", "addr", "show"}, 20);
		string ref =
		    format("ip -o link + ip -o -4 addr: %.3f ms CPU", link.cpu_ms + addr.cpu_ms);
		if (n == 1000u)
			ref +=
			    format(", x%.1f for 10x the devices", devs[1].cpu_ms / devs[0].cpu_ms);
		row("(d) " + std::to_string(n) + " netdevs (veth)", devs.back(),
		    format("%.2f us", devs.back().cpu_ms * 1e3 / n), ref);
	}

	/* (e) CTRL clients on a local peer, and ctlprobe get against it beside /bin/true */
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
	const monitor_figures e =
	    measure_monitor({hw, "-c", config("e", "no sysinfo\n" + clients)});
	row("(e) 10 CTRL clients x 10 variables", e, format("%.2f us", e.cpu_ms * 1e3 / 100), "");

	const process_figures get =
	    measure_process({CTLPROBE_BIN, "127.0.0.1", port, "get", "var1"}, 200);
	const process_figures truth = measure_process({"/bin/true"}, 200);
	printf("\n%-38s %9s %10s  %s\n", "process (median of 200 runs)", "CPU ms", "wall ms",
	       "reference / target");
	printf("%-38s %9.3f %10.3f  %s\n", "ctlprobe get", get.cpu_ms, get.wall_ms,
	       format("x%.2f the wall time of /bin/true (target < x2)", get.wall_ms / truth.wall_ms)
	           .c_str());
	printf("%-38s %9.3f %10.3f\n", "/bin/true", truth.cpu_ms, truth.wall_ms);

	printf("\ntargets: (b) CPU < 0.2 ms: %s; (b) peak RSS < 2 MiB: %s; ctlprobe get < 2x "
	       "/bin/true: %s\n",
	       b.cpu_ms < 0.2 ? "met" : "missed", b.hwm_mib < 2 ? "met" : "missed",
	       get.wall_ms < 2 * truth.wall_ms ? "met" : "missed");
	return 0;
}
