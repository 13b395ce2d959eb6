/* Test helper: child processes with captured standard output and error. */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

/* Forks and execs argv with standard output and error on pipes; standard input from a pipe whose
 * write end is returned in *in_fd (or /dev/null when in_fd is null). */
pid_t spawn(const std::vector<std::string> &argv, const run_options &opts, int *in_fd, int *out_fd,
            int *err_fd)
{
	int in[2], out[2], err[2];

	// Close-on-exec leaves the program only the copies made on descriptors 0 to 2. If it inherited
	// the write end of its own standard input, it would not see end of file there.
	if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
		throw std::runtime_error(std::string("pipe: ") + strerror(errno));
	if (opts.stdout_capacity > 0 && fcntl(out[1], F_SETPIPE_SZ, opts.stdout_capacity) < 0)
		throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + strerror(errno));

	// The pointers borrow the strings of `argv`, which outlive the exec; execv needs the null
	// pointer that ends the array.
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error(std::string("fork: ") + strerror(errno));
	if (pid == 0) {
		if (in_fd) {
			dup2(in[0], 0);
		} else {
			int devnull = open("/dev/null", O_RDONLY);
			dup2(devnull, 0);
		}
		dup2(out[1], 1);
		dup2(err[1], 2);
		/* The test runner may ignore signals; the program under test starts clean. */
		signal(SIGPIPE, SIG_DFL);
		// The child leads a process group numbered like its pid, so that kill(-pid) also reaches
		// descendants that stay in that group.
		setpgid(0, 0);
		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) < 0)
			_exit(127);
		// putenv() keeps the pointer and makes no copy; the strings live in the child's memory
		// until the exec replaces it.
		for (const auto &e : opts.env)
			putenv(const_cast<char *>(e.c_str()));
		execv(args[0], args.data());
		dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
		// _exit() leaves out the exit handlers and unflushed stdio buffers that the fork copied
		// from the test program.
		_exit(127);
	}
	// The parent must drop its copies of the child's ends: with a write end still open here, the
	// output pipes would not reach end of file.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (in_fd)
		*in_fd = in[1];
	else
		close(in[1]);
	*out_fd = out[0];
	*err_fd = err[0];
	return pid;
}

void fill_status(run_result &r, int wstatus)
{
	r.exited = WIFEXITED(wstatus);
	// A child that called exit(3) gives exited true and status 3; one killed by SIGKILL gives
	// exited false and status 9.
	r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
}

} // namespace

unsigned open_descriptors()
{
	unsigned n = 0;

	for ([[maybe_unused]] const auto &entry :
	     std::filesystem::directory_iterator("/proc/self/fd"))
		n++;
	/* Less the one the walk itself holds open. */
	return n - 1;
}

unsigned count_of(const std::string &hay, const std::string &needle)
{
	unsigned n = 0;

	// The search goes on after the whole match, so overlapping matches are not counted: "aa" is
	// found twice in "aaaa".
	for (size_t pos = hay.find(needle); pos != std::string::npos;
	     pos = hay.find(needle, pos + needle.size()))
		n++;
	return n;
}

std::string sample_value(const std::string &samples, const std::string &series)
{
	// The added newline lets the first line match like the others. With the newline before and the
	// space after the name, "up" finds "1" in "up_total 3\nup 1\n" and passes over up_total.
	const std::string text = "\n" + samples;
	const std::string start = "\n" + series + " ";
	const size_t pos = text.find(start);

	if (pos == std::string::npos)
		return "";
	const size_t value = pos + start.size();
	return text.substr(value, text.find('\n', value) - value);
}

run_result run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                       const run_options &opts)
{
	// wait() leaves the child reaped, so the destructor has only descriptors to close, if
	// something still holds the pipes open.
	child_process child(argv, opts);
	return child.wait(timeout);
}

child_process::child_process(const std::vector<std::string> &argv, const run_options &opts)
{
	int in_fd = -1;

	pid_ = spawn(argv, opts, &in_fd, &out_fd_, &err_fd_);
	/* Standard input gets the given bytes, then end of file. */
	if (!opts.stdin_data.empty())
		(void)!write(in_fd, opts.stdin_data.data(), opts.stdin_data.size());
	close(in_fd);
}

child_process::~child_process()
{
	/* Stopped, it starts no other child meanwhile. */
	if (!reaped_)
		stop();
	// stop() may have reaped the child, and its number could then belong to another process, so no
	// signal is sent in that case.
	if (!reaped_) {
		// Children that lead groups of their own are out of reach of the kill on the child's
		// group, and must be looked up while the child is still their parent.
		for (const proc_stat &p : processes()) {
			if (p.parent == pid_)
				kill(-p.pid, SIGKILL);
		}
		kill(-pid_, SIGKILL);
		// The signal to the pid itself covers a child that has not yet reached its setpgid(), when
		// the group does not exist.
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (out_fd_ >= 0)
		close(out_fd_);
	if (err_fd_ >= 0)
		close(err_fd_);
}

void child_process::stop()
{
	kill(pid_, SIGSTOP);
	for (const auto deadline = clock_type::now() + 1s; clock_type::now() < deadline;
	     std::this_thread::sleep_for(1ms)) {
		// WUNTRACED reports a stop as well as an end. A stopped child is not reaped, so `reaped_`
		// becomes true only when it has ended.
		const pid_t changed = waitpid(pid_, &wstatus_, WUNTRACED | WNOHANG);
		if (changed != 0) {
			reaped_ = changed == pid_ && !WIFSTOPPED(wstatus_);
			return;
		}
	}
}

/* Reads what is available on both pipes within `timeout`; false once both are at end of file. */
bool child_process::pump(std::chrono::milliseconds timeout)
{
	struct pollfd pfd[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
	char buf[65536];

	if (out_fd_ < 0 && err_fd_ < 0)
		return false;
	// A time-out returns true, because false is kept for the end of both streams; callers watch
	// their own deadlines.
	if (poll(pfd, 2, (int)timeout.count()) <= 0)
		return true;
	for (auto &p : pfd) {
		// poll() ignores a descriptor of -1, which marks a closed stream. A hang-up must lead to a
		// read too, as it may come with data still in the pipe and is how end of file shows.
		if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
			continue;
		ssize_t n = read(p.fd, buf, sizeof(buf));
		std::string &dst = p.fd == out_fd_ ? out_ : err_;
		if (n > 0) {
			dst.append(buf, (size_t)n);
		} else {
			// End of file or a read error closes the stream, and the -1 keeps later polls and the
			// destructor off the old number.
			close(p.fd);
			(p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
		}
	}
	return true;
}

const std::string &child_process::wait_for(const std::string &stream, const std::string &text,
                                           unsigned count, std::chrono::milliseconds timeout)
{
	const auto deadline = clock_type::now() + timeout;

	// `stream` refers to `out_` or `err_`, which pump() extends, so text read by earlier calls
	// counts as well. Both pipes are read meanwhile, so the child cannot block on the one not
	// waited for.
	while (count_of(stream, text) < count) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - clock_type::now());
		if (left <= 0ms || !pump(std::min(left, 100ms)))
			break;
	}
	return stream;
}

const std::string &child_process::wait_stdout(const std::string &text, unsigned count,
                                              std::chrono::milliseconds timeout)
{
	return wait_for(out_, text, count, timeout);
}

const std::string &child_process::wait_stderr(const std::string &text, unsigned count,
                                              std::chrono::milliseconds timeout)
{
	return wait_for(err_, text, count, timeout);
}

void child_process::drain(std::chrono::milliseconds for_)
{
	const auto deadline = clock_type::now() + for_;

	// The body runs before the deadline is tested, so a drain of 0 ms still makes one pass over
	// what is ready.
	do {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - clock_type::now());
		if (!pump(std::max(left, 0ms)))
			break;
	} while (clock_type::now() < deadline);
}

void child_process::signal(int sig)
{
	kill(pid_, sig);
}

bool child_process::running()
{
	// Once reaped, the child must not be waited for again; `wstatus_` keeps how it ended for
	// wait().
	if (!reaped_ && waitpid(pid_, &wstatus_, WNOHANG) == pid_)
		reaped_ = true;
	return !reaped_;
}

run_result child_process::wait(std::chrono::milliseconds timeout)
{
	const auto deadline = clock_type::now() + timeout;
	run_result r;

	while (running()) {
		if (clock_type::now() >= deadline) {
			r.timed_out = true;
			kill(-pid_, SIGKILL);
			kill(pid_, SIGKILL);
			waitpid(pid_, &wstatus_, 0);
			reaped_ = true;
			break;
		}
		// Reading while waiting matters: a child blocked on a full pipe would not get to its exit.
		pump(20ms);
	}
	/* The rest of the output; a grandchild holding the pipes open must not hang the test. */
	const auto tail_deadline = clock_type::now() + 2s;
	// The loop ends when both streams are closed or the two seconds are over, whichever comes
	// first.
	while (clock_type::now() < tail_deadline && pump(50ms) && (out_fd_ >= 0 || err_fd_ >= 0)) {
	}
	fill_status(r, wstatus_);
	r.out = out_;
	r.err = err_;
	return r;
}

std::vector<proc_stat> processes()
{
	std::vector<proc_stat> found;
	std::error_code ec;

	for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
		std::ifstream stat_file(entry.path() / "stat");
		proc_stat p = {};
		// The last ')' ends the name even if the name holds one: "12 (a) b) S 1 12" leaves " S 1
		// 12". A process that ended since the listing gives no line and is skipped.
		if (!std::getline(stat_file, p.line) || p.line.rfind(')') == std::string::npos)
			continue;
		/* After the name, which may hold anything: state, parent, process group. */
		std::istringstream fields(p.line.substr(p.line.rfind(')') + 1));
		p.pid = atoi(entry.path().filename().c_str());
		if (fields >> p.state >> p.parent >> p.group)
			found.push_back(p);
	}
	return found;
}

std::vector<std::string> group_members(const std::string &pgid, bool zombies)
{
	std::vector<std::string> members;

	for (const proc_stat &p : processes()) {
		// A zombie whose parent is this test process is left out even with `zombies`, since
		// waiting would not make it go away.
		if (std::to_string(p.group) == pgid &&
		    (p.state != 'Z' || (zombies && p.parent != getpid())))
			members.push_back(p.line);
	}
	return members;
}

std::vector<std::string> group_left(const std::string &pgid,
                                    std::chrono::steady_clock::time_point deadline, bool zombies)
{
	std::vector<std::string> left = group_members(pgid, zombies);

	// The group is looked at once before the deadline is tested, so a deadline already past still
	// gives its current members.
	while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(20ms);
		left = group_members(pgid, zombies);
	}
	return left;
}

std::vector<pid_t> pids_with_arg(const std::string &text)
{
	std::vector<pid_t> pids;
	DIR *proc = opendir("/proc");

	for (struct dirent *de; (de = readdir(proc));) {
		// Entries that are not processes, such as "self", convert to 0 and are passed over.
		const pid_t pid = atoi(de->d_name);
		if (pid <= 0)
			continue;
		std::ifstream f("/proc/" + std::string(de->d_name) + "/cmdline");
		std::string cmdline((std::istreambuf_iterator<char>(f)),
		                    std::istreambuf_iterator<char>());
		// The arguments in cmdline are separated by NUL bytes, so `text` must lie within one
		// argument: "-c x" does not match the two arguments "-c" and "x".
		if (cmdline.find(text) != std::string::npos)
			pids.push_back(pid);
	}
	closedir(proc);
	return pids;
}

std::vector<std::string> first_lines(const std::string &path, size_t count)
{
	std::ifstream in(path);
	std::vector<std::string> lines;
	std::string line;

	// The count is tested before the read; a file that is shorter or cannot be opened gives fewer
	// lines, or none.
	while (lines.size() < count && std::getline(in, line))
		lines.push_back(line);
	return lines;
}
