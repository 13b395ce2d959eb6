/* Test helper: runs a program as a child process and collects its output and exit status. */
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

/* How a finished child ended. */
struct run_result {
	bool exited = false;    /* ended by exit(): `status` is the exit status */
	int status = -1;        /* exit status, or the signal number when !exited */
	bool timed_out = false; /* killed with SIGKILL after the time-out */
	std::string out;        /* everything it wrote on standard output */
	std::string err;        /* everything it wrote on standard error */
};

/* Options of a child's start. */
struct run_options {
	std::string cwd;              /* working directory; empty: the test's own */
	std::string stdin_data;       /* written to its standard input, which is then closed */
	std::vector<std::string> env; /* extra "NAME=value" entries */
	/* Bytes the standard output pipe holds before a write blocks; 0: the system's default. */
	int stdout_capacity = 0;
};

/* Runs argv[0] (a path) with the arguments to its end, or until `timeout` has passed. */
run_result run_program(const std::vector<std::string> &argv,
                       std::chrono::milliseconds timeout = 10s, const run_options &opts = {});

/* A child that runs while the test talks to it: its standard output and error are read on
 * demand. The destructor kills it (SIGKILL) and reaps it, after the process groups of its own
 * children (a monitor's running shell commands). */
class child_process
{
      public:
	explicit child_process(const std::vector<std::string> &argv, const run_options &opts = {});
	~child_process();
	child_process(const child_process &) = delete;
	child_process &operator=(const child_process &) = delete;

	/* Reads standard output until it holds `count` occurrences of `text` in all, or the
	 * time-out passes; returns all output read so far, which the caller checks: a wait that
	 * timed out must fail the test. */
	[[nodiscard]] const std::string &wait_stdout(const std::string &text, unsigned count = 1,
	                                             std::chrono::milliseconds timeout = 10s);
	/* The same for standard error. */
	[[nodiscard]] const std::string &wait_stderr(const std::string &text, unsigned count = 1,
	                                             std::chrono::milliseconds timeout = 10s);
	/* Reads whatever is available now, or within `for_`, from both streams. */
	void drain(std::chrono::milliseconds for_ = 0ms);
	/* Sends a signal to the child. */
	void signal(int sig);
	/* True while the child runs. One that has ended is reaped (a zombie has ended, although
	 * kill(pid, 0) still finds it), and wait() then tells how. */
	bool running();
	/* Waits for the end of the child (up to `timeout`, then SIGKILL) and reads the rest of its
	 * output. */
	[[nodiscard]] run_result wait(std::chrono::milliseconds timeout = 10s);

	pid_t pid() const { return pid_; }
	const std::string &out() const { return out_; }
	const std::string &err() const { return err_; }

      private:
	/* Stops the child with SIGSTOP and waits up to a second until it has stopped, or ended
	 * (then it is reaped). */
	void stop();
	bool pump(std::chrono::milliseconds timeout);
	const std::string &wait_for(const std::string &stream, const std::string &text,
	                            unsigned count, std::chrono::milliseconds timeout);
	pid_t pid_ = -1;
	int out_fd_ = -1, err_fd_ = -1;
	std::string out_, err_;
	bool reaped_ = false;
	int wstatus_ = 0; /* once reaped */
};

/* A process as its /proc/PID/stat shows it. */
struct proc_stat {
	pid_t pid;
	char state; /* 'Z' for a zombie */
	pid_t parent;
	pid_t group;
	std::string line; /* the whole stat line */
};
/* The processes there are now, zombies included. */
std::vector<proc_stat> processes();

/* The processes in process group `pgid`: the live ones, and with `zombies` those that have ended
 * and wait for their parent (a monitor) to reap them. Orphans wait for the test program, which
 * reaps them when the test is over. */
std::vector<std::string> group_members(const std::string &pgid, bool zombies);
/* Waits until process group `pgid` is empty or the deadline has passed; what is left in it. By
 * default zombies count: a monitor reaps its shells. */
std::vector<std::string>
group_left(const std::string &pgid,
           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 5s,
           bool zombies = true);
/* The first `count` lines of the file at `path`. */
std::vector<std::string> first_lines(const std::string &path, size_t count);

/* Pids of processes whose command line holds `text` (a daemon that left its starter). */
std::vector<pid_t> pids_with_arg(const std::string &text);
/* Descriptors open in this process now. */
unsigned open_descriptors();

/* Occurrences of `needle` in `hay`. */
unsigned count_of(const std::string &hay, const std::string &needle);
/* The value of the sample `series` (its name and labels as written) in the metrics text
 * `samples`: the rest of the sample's line, or "" when there is no such sample. */
std::string sample_value(const std::string &samples, const std::string &series);
