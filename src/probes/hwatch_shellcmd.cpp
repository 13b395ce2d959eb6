/* Shell command probe: runs each configured command through the system shell once per cycle,
 * beside the main loop and the other commands, and reports up to 511 bytes of its standard output
 * under the command's name, with how it ended (its exit status, its duration, its time-outs) as
 * figures. A command still running at the report shows its last finished result, marked late, and
 * is not started again until it has ended. Its standard error is logged line by line, escaped and
 * rate-limited; a command that outlasts the time-out is killed with its process group, and what is
 * left in the group of one that ended is ended after it. */
#include "hwatch_shellcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>
/* glibc 2.36's header declares its functions without C linkage for C++. */
extern "C" {
#include <sys/pidfd.h>
}

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/escape.h"
#include "vorn/panic.h"
#include "vorn/ratelimit.h"
#include "vorn/select.h"
#include "vty/command.h"

/* Seconds between the SIGTERM and the SIGKILL to what is left in an ended command's group. */
constexpr int LEFTOVER_GRACE_S = 1;
/* Milliseconds that the removal of a running command waits for its killed shell to end. A killed
 * process ends at once unless the kernel holds it (the uninterruptible sleep of a hung mount); the
 * main loop reaps such a one whenever it ends. */
constexpr int KILLED_SHELL_WAIT_MS = 100;
/* Bytes of one logged line of a command's standard error, its line feed included. */
constexpr size_t STDERR_LOG_LINE_MAX = 512;
/* Reads of standard error after the shell has ended: what a pipe holds by default, so that a
 * background child that keeps writing cannot hold up the report. */
constexpr int STDERR_DRAIN_READS = 16;
constexpr size_t STDERR_READ_SIZE = 4096;
/* The one kind of line a command's limit sees. */
static const char stderr_line_kind[] = "stderr line";

/* One run of a command: its shell, the read ends of its two pipes and what came through them,
 * watched by the main loop until the shell's end has been seen. */
struct shellcmd_run {
	/* The work of its command; null once the command is gone and only the killed shell's end
	 * is awaited. */
	struct hwatch_shellcmd_work *work;
	uint64_t cycle; /* the cycle that started it */
	/* Killed at its time-out or with its command: its result is settled, and only the end of
	 * its shell is awaited, to reap it. */
	bool killed;
	bool held_over;                 /* a later cycle began while it was in flight */
	unsigned int timeout_s;         /* its time-out, as it was at its start */
	struct timespec started, ended; /* monotonic clock: before the start, at the shell's end */
	pid_t pid;
	struct vorn_fd pidfd; /* readable once the shell has ended */
	struct vorn_fd out;   /* -1 once at its end, or once 511 bytes are held */
	struct vorn_fd err;   /* -1 once at its end */
	struct vorn_timer_list timeout;
	char out_text[512];
	size_t out_fill;
	char err_line[STDERR_LOG_LINE_MAX - 1]; /* the line being read, up to what can be logged */
	size_t err_fill;
	bool err_cut; /* the line being read was too long: the rest of it is skipped */
};

static void reap(pid_t pid)
{
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

/* Kills what is left in the process group of the last run's ended shell, and reaps the shell. */
static void end_leftover(struct hwatch_shellcmd_work *work)
{
	if (work->leftover_pgid == 0)
		return;
	vorn_timer_del(&work->leftover_timer);
	kill(-work->leftover_pgid, SIGKILL);
	reap(work->leftover_pgid);
	work->leftover_pgid = 0;
}

static void leftover_timer_cb(void *data)
{
	end_leftover(static_cast<struct hwatch_shellcmd_work *>(data));
}

struct hwatch_shellcmd *hwatch_shellcmd_find(struct hwatch_state *st, const char *name)
{
	return static_cast<struct hwatch_shellcmd *>(name_index_find(&st->shellcmds_by_name, name));
}

struct hwatch_shellcmd *hwatch_shellcmd_add(struct hwatch_state *st, const char *name,
                                            const char *text)
{
	struct hwatch_shellcmd *cmd;
	struct hwatch_shellcmd_work *work;

	if (hwatch_shellcmd_find(st, name))
		return nullptr;

	cmd = talloc_zero(st, struct hwatch_shellcmd);
	VORN_ASSERT(cmd);
	cmd->cmd_name = talloc_strdup(cmd, name);
	VORN_ASSERT(cmd->cmd_name);
	cmd->cmd_text = talloc_strdup(cmd, text);
	VORN_ASSERT(cmd->cmd_text);
	cmd->work = work = talloc_zero(cmd, struct hwatch_shellcmd_work);
	VORN_ASSERT(work);
	work->cmd = cmd;
	work->stderr_limit =
	    vorn_ratelimit_alloc(work, (std::string("shellcmd ") + name).c_str(), stderr);
	VORN_ASSERT(work->stderr_limit);
	vorn_timer_setup(&work->leftover_timer, leftover_timer_cb, work);
	snprintf(work->last_run.value, sizeof(work->last_run.value), "<PENDING>");
	llist_add_tail(&cmd->list, &st->shellcmds);
	name_index_add(&st->shellcmds_by_name, st, cmd->cmd_name, cmd);
	return cmd;
}

/* Starts `/bin/sh -c text` with its standard output on `out_fd` and its standard error on
 * `err_fd`, in a process group of its own (so that everything it started can be killed), with
 * standard input from /dev/null, no other descriptor of the monitor (the ping probe's raw socket
 * among them), every signal at its default disposition and none blocked. The monitor ignores
 * SIGPIPE, and an ignored signal stays ignored across exec: a command would get EPIPE instead of
 * ending when its reader stops. Returns 0 and the pid, or an errno value. */
static int spawn_shell(const char *text, int out_fd, int err_fd, pid_t *pid)
{
	char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
	                      const_cast<char *>(text), nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	sigset_t all, none;
	int err;

	/* Every signal, the C library's two internal ones included: sigfillset leaves those out,
	 * and the spawn would then start the command with them ignored. */
	memset(&all, 0xff, sizeof(all));
	sigemptyset(&none);
	if ((err = posix_spawn_file_actions_init(&actions)) != 0)
		return err;
	if ((err = posix_spawnattr_init(&attr)) != 0) {
		posix_spawn_file_actions_destroy(&actions);
		return err;
	}
	if ((err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO)) == 0 &&
	    (err = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO)) == 0 &&
	    (err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY,
	                                            0)) == 0 &&
	    (err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) == 0 &&
	    (err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
	                                               POSIX_SPAWN_SETPGROUP)) == 0 &&
	    (err = posix_spawnattr_setsigdefault(&attr, &all)) == 0 &&
	    (err = posix_spawnattr_setsigmask(&attr, &none)) == 0 &&
	    (err = posix_spawnattr_setpgroup(&attr, 0)) == 0)
		err = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
	return err;
}

/* A pipe whose read end (fds[0]) does not block, so that what is left in it can be taken
 * without waiting; the write end, the command's, blocks. 0 or an errno value. */
static int open_pipe(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) < 0)
		return errno;
	if (fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0) {
		const int err = errno;
		close(fds[0]);
		close(fds[1]);
		return err;
	}
	return 0;
}

/* Starts the command with its two pipes and a pidfd to await its end. 0, or an errno value when
 * it could not be started; without a pidfd the end cannot be awaited, and the command is stopped
 * at once, as one that could not be started. */
static int start_command(struct shellcmd_run *run)
{
	int out_pipe[2], err_pipe[2], err;

	if ((err = open_pipe(out_pipe)) != 0)
		return err;
	if ((err = open_pipe(err_pipe)) != 0) {
		close(out_pipe[0]);
		close(out_pipe[1]);
		return err;
	}
	err = spawn_shell(run->work->cmd->cmd_text, out_pipe[1], err_pipe[1], &run->pid);
	if (err == 0 && (run->pidfd.fd = pidfd_open(run->pid, 0)) < 0) {
		err = errno;
		kill(-run->pid, SIGKILL);
		reap(run->pid);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);
	if (err != 0) {
		close(out_pipe[0]);
		close(err_pipe[0]);
		return err;
	}
	run->out.fd = out_pipe[0];
	run->err.fd = err_pipe[0];
	return 0;
}

/* Takes the descriptor out of the main loop and closes it. */
static void close_fd(struct vorn_fd *fd)
{
	vorn_fd_unregister(fd);
	if (fd->fd >= 0)
		close(fd->fd);
	fd->fd = -1;
}

/* Reads standard output into run->out_text; at its end, at a read error or once 511 bytes are
 * held the pipe is closed, so that a writer past the 511 bytes gets SIGPIPE. Returns what read()
 * returned. */
static ssize_t read_stdout(struct shellcmd_run *run)
{
	const ssize_t got = read(run->out.fd, run->out_text + run->out_fill, 511 - run->out_fill);

	if (got > 0)
		run->out_fill += (size_t)got;
	if (run->out_fill == 511 || got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
		close_fd(&run->out);
	return got;
}

/* Appends `text` escaped as a log line shows it, a whole character or escape at a time, as long
 * as `out` stays within `max_size` bytes. */
static void append_escaped_within(std::string &out, const char *text, size_t len, size_t max_size)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t at = 0, bad;

	while (at < len) {
		/* A valid UTF-8 character, or a byte that the escaper writes as \xNN. */
		size_t unit = s[at] < 0x80 ? 1 : vorn_utf8_sequence(s + at, len - at, &bad);
		if (unit == 0)
			unit = 1;
		const size_t before = out.size();
		vorn_log_escape_append(out, text + at, unit);
		if (out.size() > max_size) {
			out.resize(before);
			return;
		}
		at += unit;
	}
}

/* Logs the line read so far as "shellcmd NAME: LINE", within its command's rate limit. */
static void log_stderr_line(struct shellcmd_run *run)
{
	const char *name = run->work->cmd->cmd_name;
	std::string line = "shellcmd ";

	if (!vorn_ratelimit_admit(run->work->stderr_limit, stderr_line_kind))
		return;
	append_escaped_within(line, name, strlen(name), STDERR_LOG_LINE_MAX - 3);
	line += ": ";
	append_escaped_within(line, run->err_line, run->err_fill, STDERR_LOG_LINE_MAX - 1);
	line += '\n';
	fwrite(line.data(), 1, line.size(), stderr);
}

/* Splits what came on standard error into lines; a line too long to be logged whole is logged
 * cut as soon as it fills the buffer, and the rest of it is skipped. */
static void take_stderr(struct shellcmd_run *run, const char *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (data[i] == '\n') {
			if (!run->err_cut)
				log_stderr_line(run);
			run->err_fill = 0;
			run->err_cut = false;
		} else if (!run->err_cut) {
			run->err_line[run->err_fill++] = data[i];
			if (run->err_fill == sizeof(run->err_line)) {
				log_stderr_line(run);
				run->err_fill = 0;
				run->err_cut = true;
			}
		}
	}
}

/* Reads a piece of standard error; the pipe is closed at its end or at a read error. Returns
 * what read() returned. */
static ssize_t read_stderr(struct shellcmd_run *run)
{
	char buf[STDERR_READ_SIZE];
	const ssize_t got = read(run->err.fd, buf, sizeof(buf));

	if (got > 0)
		take_stderr(run, buf, (size_t)got);
	else if (got == 0 || (errno != EAGAIN && errno != EINTR))
		close_fd(&run->err);
	return got;
}

static int stdout_cb(struct vorn_fd *fd, unsigned int)
{
	read_stdout(static_cast<struct shellcmd_run *>(fd->data));
	return 0;
}

static int stderr_cb(struct vorn_fd *fd, unsigned int)
{
	read_stderr(static_cast<struct shellcmd_run *>(fd->data));
	return 0;
}

/* Closes both pipes and logs the last line of standard error if it had no line feed. */
static void close_pipes(struct shellcmd_run *run)
{
	close_fd(&run->out);
	close_fd(&run->err);
	if (run->err_fill > 0 && !run->err_cut)
		log_stderr_line(run);
	run->err_fill = 0;
}

/* The status of the ended shell `pid` as the exit status of a shell shows it: the status it
 * exited with, or 128 + the number of the signal that ended it. The shell is left unreaped (its
 * process group's id stays taken). False when it cannot be had. */
static bool ended_status(pid_t pid, int *status)
{
	siginfo_t info = {};

	if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid != pid)
		return false;
	*status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
	return true;
}

static double seconds_between(const struct timespec *from, const struct timespec *to)
{
	return (double)(to->tv_sec - from->tv_sec) + (double)(to->tv_nsec - from->tv_nsec) / 1e9;
}

/* The run's result becomes its command's last one, and the cycle hears that the run is done:
 * `ended` when the shell ended within the time-out, else it was killed at it. */
static void keep_result(struct shellcmd_run *run, bool ended)
{
	struct hwatch_shellcmd_work *work = run->work;
	struct hwatch_shellcmd_result *result = &work->last_run;
	const char *value;

	close_pipes(run);
	result->ok = ended;
	if (ended) {
		result->measured = ended_status(run->pid, &result->exit_status);
		result->duration_s = seconds_between(&run->started, &run->ended);
	} else {
		work->timeouts++;
		result->measured = true;
		result->exit_status = 128 + SIGKILL;
		result->duration_s = run->timeout_s;
	}

	run->out_text[run->out_fill] = '\0';
	if (!ended)
		value = "<TIMEOUT>"; /* output read so far is dropped */
	else if (run->out_fill == 0)
		value = "<EMPTY>";
	else
		value = run->out_text;
	if (run->out_fill > 0 && run->out_text[run->out_fill - 1] == '\n') /* one newline only */
		run->out_text[run->out_fill - 1] = '\0';
	snprintf(result->value, sizeof(result->value), "%s", value);
	hwatch_cycle_progress();
}

/* Takes the run out of the main loop and frees it; its command is free to run again. */
static void free_run(struct shellcmd_run *run)
{
	close_fd(&run->pidfd);
	vorn_timer_del(&run->timeout);
	if (run->work) {
		close_pipes(run);
		run->work->run = nullptr;
	}
	talloc_free(run);
}

/* The shell has ended. One that ended by itself gives its result: what is still in its pipes is
 * read (output that a background child writes later, or a pipe it keeps open, does not hold up
 * the report), and what is left in its process group gets SIGTERM now and SIGKILL from a timer. A
 * killed one is reaped. */
static int pidfd_cb(struct vorn_fd *fd, unsigned int)
{
	struct shellcmd_run *run = static_cast<struct shellcmd_run *>(fd->data);

	if (run->killed) {
		reap(run->pid);
		free_run(run);
		return 0;
	}
	clock_gettime(CLOCK_MONOTONIC, &run->ended);
	while (run->out.fd >= 0 && read_stdout(run) > 0) {
	}
	for (int i = 0; i < STDERR_DRAIN_READS && run->err.fd >= 0; i++) {
		if (read_stderr(run) <= 0)
			break;
	}
	keep_result(run, true);
	kill(-run->pid, SIGTERM);
	run->work->leftover_pgid = run->pid;
	vorn_timer_schedule(&run->work->leftover_timer, LEFTOVER_GRACE_S, 0);
	free_run(run);
	return 0;
}

/* The time-out has passed: the process group is killed, and the run ends with "<TIMEOUT>". The
 * shell is reaped once its end is seen. */
static void timeout_cb(void *data)
{
	struct shellcmd_run *run = static_cast<struct shellcmd_run *>(data);

	kill(-run->pid, SIGKILL);
	run->killed = true;
	keep_result(run, false);
}

/* Starts a run of the work's command in `cycle`, its pipes and its end watched by the main loop
 * and its time-out by a timer. One that cannot be started gives its result at once. */
static void start_run(struct hwatch_shellcmd_work *work, uint64_t cycle)
{
	struct shellcmd_run *run = talloc_zero(work, struct shellcmd_run);
	int err;

	VORN_ASSERT(run);
	/* A new run ends what the last one left at once: the grace of its leftovers is what the
	 * interval left of it after that run's end. */
	end_leftover(work);
	run->work = work;
	run->cycle = cycle;
	run->timeout_s = g_oss->shellcmd_timeout_s;
	run->pidfd = {{}, -1, VORN_FD_READ, pidfd_cb, run};
	run->out = {{}, -1, VORN_FD_READ, stdout_cb, run};
	run->err = {{}, -1, VORN_FD_READ, stderr_cb, run};
	vorn_timer_setup(&run->timeout, timeout_cb, run);
	clock_gettime(CLOCK_MONOTONIC, &run->started);
	if ((err = start_command(run)) != 0) {
		work->last_run = {};
		snprintf(work->last_run.value, sizeof(work->last_run.value), "<popen failed (%d)>",
		         err);
		talloc_free(run);
		return;
	}
	vorn_fd_register(&run->pidfd);
	vorn_fd_register(&run->out);
	vorn_fd_register(&run->err);
	struct timespec deadline = run->started;
	deadline.tv_sec += run->timeout_s;
	vorn_timer_schedule_at(&run->timeout, &deadline);
	work->run = run;
}

/* Whether the shell of `pidfd` ends within `ms` milliseconds. */
static bool ends_within(int pidfd, int ms)
{
	const struct timespec deadline = vorn_deadline_after_us(ms * 1000LL);
	struct pollfd pfd = {pidfd, POLLIN, 0};
	int ready;

	while ((ready = poll(&pfd, 1, vorn_ms_until(&deadline))) < 0 && errno == EINTR) {
	}
	return ready > 0;
}

/* Ends the run of a command that goes away: its process group is killed and its shell reaped. A
 * shell that the kernel holds past KILLED_SHELL_WAIT_MS is left to the main loop, which reaps it
 * whenever it ends. */
static void abandon_run(struct shellcmd_run *run)
{
	kill(-run->pid, SIGKILL);
	run->killed = true;
	close_pipes(run);
	vorn_timer_del(&run->timeout);
	if (ends_within(run->pidfd.fd, KILLED_SHELL_WAIT_MS)) {
		reap(run->pid);
		free_run(run);
		return;
	}
	run->work->run = nullptr;
	run->work = nullptr;
	talloc_steal(nullptr, run);
}

void hwatch_shellcmd_destroy(struct hwatch_state *st, struct hwatch_shellcmd *cmd)
{
	if (cmd->work->run)
		abandon_run(cmd->work->run);
	end_leftover(cmd->work);
	name_index_del(&st->shellcmds_by_name, cmd->cmd_name);
	llist_del(&cmd->list);
	talloc_free(cmd);
}

void hwatch_shellcmd_start(uint64_t cycle)
{
	struct hwatch_shellcmd *cmd;

	llist_for_each_entry(cmd, &g_oss->shellcmds, list) {
		if (cmd->work->run)
			cmd->work->run->held_over = true;
		else
			start_run(cmd->work, cycle);
	}
}

bool hwatch_shellcmd_busy(uint64_t cycle)
{
	const struct hwatch_shellcmd *cmd;

	llist_for_each_entry(cmd, &g_oss->shellcmds, list) {
		const struct shellcmd_run *run = cmd->work->run;
		if (run && run->cycle == cycle && !run->killed)
			return true;
	}
	return false;
}

/* Whether the command's leaf shows a result from before the work under way: its run still runs,
 * or one from an earlier cycle, killed, has kept it from starting in this one. */
static bool shown_late(const struct hwatch_shellcmd *cmd)
{
	const struct shellcmd_run *run = cmd->work->run;

	return run && (!run->killed || run->held_over);
}

/* Adds the leaf of the command's last finished run under `parent`, with its figures. */
static struct value_node *report_last_run(const struct hwatch_shellcmd *cmd,
                                          struct value_node *parent)
{
	const struct hwatch_shellcmd_work *work = cmd->work;
	const struct hwatch_shellcmd_result *result = &work->last_run;
	struct value_node *leaf = value_node_add(parent, cmd->cmd_name, result->value);

	value_node_figure(leaf, METRIC_SHELLCMD_OK, result->ok);
	if (result->measured) {
		value_node_figure(leaf, METRIC_SHELLCMD_EXIT_STATUS, result->exit_status);
		value_node_figure(leaf, METRIC_SHELLCMD_DURATION, result->duration_s);
	}
	value_node_figure(leaf, METRIC_SHELLCMD_TIMEOUTS, (double)work->timeouts);
	value_node_figure_text(leaf, METRIC_SHELLCMD_VALUE);
	value_node_figure_labelled(leaf, METRIC_LOG_MESSAGES, (double)work->stderr_limit->lines,
	                           work->stderr_limit->source);
	return leaf;
}

int hwatch_shellcmd_poll(struct value_node *root)
{
	struct value_node *node;
	struct hwatch_shellcmd *cmd;
	int late = 0;

	if (llist_empty(&g_oss->shellcmds))
		return 0;

	/* Null when the root already has a "shellcmd" node: nothing is added, nothing shown late. A
	 * null parent would make a stray root that is never freed. */
	node = value_node_add(root, "shellcmd", nullptr);
	if (!node)
		return 0;
	llist_for_each_entry(cmd, &g_oss->shellcmds, list) {
		struct value_node *leaf = report_last_run(cmd, node);
		if (shown_late(cmd)) {
			value_node_mark_late(leaf);
			late++;
		}
	}
	return late;
}

DEFCMD(cfg_shellcmd, cfg_shellcmd_cmd, "shellcmd NAME .TEXT",
       "Configure a shell command to be executed\nName of this shell command snippet\nCommand to "
       "run\n")
{
	char *text = argv_concat(argv, argc, 1);
	struct hwatch_shellcmd *cmd;

	VORN_ASSERT(text);
	cmd = hwatch_shellcmd_add(g_oss, argv[0], text);
	talloc_free(text);
	if (!cmd) {
		vty_out(vty, "Couldn't add shell cmd, maybe it exists?%s", VTY_NEWLINE);
		return CMD_WARNING;
	}
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_shellcmd, cfg_no_shellcmd_cmd, "no shellcmd NAME",
       "Negate a command or set its defaults\nConfigure a shell command to be executed\nName of "
       "this shell command snippet\n")
{
	struct hwatch_shellcmd *cmd = hwatch_shellcmd_find(g_oss, argv[0]);

	if (!cmd) {
		vty_out(vty, "Cannot find shell cmd for '%s'%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	hwatch_shellcmd_destroy(g_oss, cmd);
	return CMD_SUCCESS;
}

static void hwatch_shellcmd_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_no_shellcmd_cmd);
}

/* At the exit (one-shot mode, or a reader of the report that went away) what the commands left is
 * killed at once, no timer runs any more: the process groups of the runs in flight, and what is
 * left of the last ended runs. */
static void end_all_at_exit(void)
{
	struct hwatch_shellcmd *cmd;

	if (!g_oss)
		return;
	llist_for_each_entry(cmd, &g_oss->shellcmds, list) {
		if (cmd->work->run)
			kill(-cmd->work->run->pid, SIGKILL);
		end_leftover(cmd->work);
	}
}

int hwatch_shellcmd_init(void)
{
	/* An ignored SIGCHLD, left by whoever started the monitor, would have the kernel reap each
	 * shell at its end: its status would be lost, and the id of its process group could pass
	 * to another group before what is left in it has been killed. */
	signal(SIGCHLD, SIG_DFL);
	hwatch_shellcmd_vty_init();
	atexit(end_all_at_exit);
	return 0;
}

void hwatch_shellcmd_carry(struct hwatch_state *running, struct hwatch_state *fresh)
{
	struct hwatch_shellcmd *cmd;

	/* A command with the same name and text keeps its work: its run in flight, what its last
	 * run left, its last result and its counts. The fresh record's unused work goes with the
	 * running record, whose reset kills the runs of the commands that do not stay. */
	llist_for_each_entry(cmd, &fresh->shellcmds, list) {
		struct hwatch_shellcmd *kept = hwatch_shellcmd_find(running, cmd->cmd_name);

		if (!kept || strcmp(kept->cmd_text, cmd->cmd_text) != 0)
			continue;
		struct hwatch_shellcmd_work *unused = cmd->work;
		cmd->work = talloc_steal(cmd, kept->work);
		cmd->work->cmd = cmd;
		kept->work = talloc_steal(kept, unused);
		kept->work->cmd = kept;
	}
}

void hwatch_shellcmd_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->shellcmds, hwatch_shellcmd_destroy);
}
