/* Shell command probe: runs each configured command through the system shell on every poll cycle
 * and reports up to 511 bytes of its standard output under the command's name, with how it ended
 * (its exit status, its duration, its time-outs) as figures. Its standard error is logged line by
 * line, escaped and rate-limited; a command that outlasts the time-out is killed with its process
 * group, and what is left in the group of one that ended is ended after it. */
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
#include "vty/command.h"

/* Seconds between the SIGTERM and the SIGKILL to what is left in an ended command's group. */
constexpr int LEFTOVER_GRACE_S = 1;
/* Bytes of one logged line of a command's standard error, its line feed included. */
constexpr size_t STDERR_LOG_LINE_MAX = 512;
/* Reads of standard error after the shell has ended: what a pipe holds by default, so that a
 * background child that keeps writing cannot hold up the report. */
constexpr int STDERR_DRAIN_READS = 16;
constexpr size_t STDERR_READ_SIZE = 4096;
/* The one kind of line a command's limit sees. */
static const char stderr_line_kind[] = "stderr line";

static void reap(pid_t pid)
{
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

/* Kills what is left in the process group of the last run's ended shell, and reaps the shell. */
static void end_leftover(struct hwatch_shellcmd *cmd)
{
	if (cmd->leftover_pgid == 0)
		return;
	vorn_timer_del(&cmd->leftover_timer);
	kill(-cmd->leftover_pgid, SIGKILL);
	reap(cmd->leftover_pgid);
	cmd->leftover_pgid = 0;
}

static void leftover_timer_cb(void *data)
{
	end_leftover(static_cast<struct hwatch_shellcmd *>(data));
}

struct hwatch_shellcmd *hwatch_shellcmd_find(struct hwatch_state *st, const char *name)
{
	return static_cast<struct hwatch_shellcmd *>(name_index_find(&st->shellcmds_by_name, name));
}

struct hwatch_shellcmd *hwatch_shellcmd_add(struct hwatch_state *st, const char *name,
                                            const char *text)
{
	struct hwatch_shellcmd *cmd;

	if (hwatch_shellcmd_find(st, name))
		return nullptr;

	cmd = talloc_zero(st, struct hwatch_shellcmd);
	VORN_ASSERT(cmd);
	cmd->cmd_name = talloc_strdup(cmd, name);
	VORN_ASSERT(cmd->cmd_name);
	cmd->cmd_text = talloc_strdup(cmd, text);
	VORN_ASSERT(cmd->cmd_text);
	cmd->stderr_limit =
	    vorn_ratelimit_alloc(cmd, (std::string("shellcmd ") + name).c_str(), stderr);
	VORN_ASSERT(cmd->stderr_limit);
	vorn_timer_setup(&cmd->leftover_timer, leftover_timer_cb, cmd);
	llist_add_tail(&cmd->list, &st->shellcmds);
	name_index_add(&st->shellcmds_by_name, st, cmd->cmd_name, cmd);
	return cmd;
}

void hwatch_shellcmd_destroy(struct hwatch_state *st, struct hwatch_shellcmd *cmd)
{
	end_leftover(cmd);
	name_index_del(&st->shellcmds_by_name, cmd->cmd_name);
	llist_del(&cmd->list);
	talloc_free(cmd);
}

/* One run of a command: its shell, the read ends of its two pipes and what came through them. */
struct command_run {
	struct hwatch_shellcmd *cmd;
	struct timespec started, ended; /* monotonic clock: before the start, at the shell's end */
	pid_t pid;
	int pidfd;
	int out_fd; /* -1 once at its end, or once 511 bytes are held */
	char out[512];
	size_t out_fill;
	int err_fd;                             /* -1 once at its end */
	char err_line[STDERR_LOG_LINE_MAX - 1]; /* the line being read, up to what can be logged */
	size_t err_fill;
	bool err_cut; /* the line being read was too long: the rest of it is skipped */
};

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
 * it could not be started; without a pidfd the end cannot be awaited with a deadline, and the
 * command is stopped at once, as one that could not be started. */
static int start_command(struct command_run *run)
{
	int out_pipe[2], err_pipe[2], err;

	if ((err = open_pipe(out_pipe)) != 0)
		return err;
	if ((err = open_pipe(err_pipe)) != 0) {
		close(out_pipe[0]);
		close(out_pipe[1]);
		return err;
	}
	err = spawn_shell(run->cmd->cmd_text, out_pipe[1], err_pipe[1], &run->pid);
	if (err == 0 && (run->pidfd = pidfd_open(run->pid, 0)) < 0) {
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
	run->out_fd = out_pipe[0];
	run->err_fd = err_pipe[0];
	return 0;
}

static void close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

/* Reads standard output into run->out; at its end, at a read error or once 511 bytes are held
 * the pipe is closed, so that a writer past the 511 bytes gets SIGPIPE. Returns what read()
 * returned. */
static ssize_t read_stdout(struct command_run *run)
{
	const ssize_t got = read(run->out_fd, run->out + run->out_fill, 511 - run->out_fill);

	if (got > 0)
		run->out_fill += (size_t)got;
	if (run->out_fill == 511 || got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
		close_fd(&run->out_fd);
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
static void log_stderr_line(struct command_run *run)
{
	const char *name = run->cmd->cmd_name;
	std::string line = "shellcmd ";

	if (!vorn_ratelimit_admit(run->cmd->stderr_limit, stderr_line_kind))
		return;
	append_escaped_within(line, name, strlen(name), STDERR_LOG_LINE_MAX - 3);
	line += ": ";
	append_escaped_within(line, run->err_line, run->err_fill, STDERR_LOG_LINE_MAX - 1);
	line += '\n';
	fwrite(line.data(), 1, line.size(), stderr);
}

/* Splits what came on standard error into lines; a line too long to be logged whole is logged
 * cut as soon as it fills the buffer, and the rest of it is skipped. */
static void take_stderr(struct command_run *run, const char *data, size_t len)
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
static ssize_t read_stderr(struct command_run *run)
{
	char buf[STDERR_READ_SIZE];
	const ssize_t got = read(run->err_fd, buf, sizeof(buf));

	if (got > 0)
		take_stderr(run, buf, (size_t)got);
	else if (got == 0 || (errno != EAGAIN && errno != EINTR))
		close_fd(&run->err_fd);
	return got;
}

/* Reads both pipes until the shell has ended, then what they hold at that moment: output that a
 * background child writes later, or a pipe it keeps open, does not hold up the report. False when
 * the deadline passed first (or the wait failed). */
static bool read_until_end(struct command_run *run, const struct timespec *deadline)
{
	for (;;) {
		struct pollfd pfds[] = {
		    {run->pidfd, POLLIN, 0}, {run->out_fd, POLLIN, 0}, {run->err_fd, POLLIN, 0}};
		/* Checked on every pass: a flood on standard error never lets poll() wait. */
		const int wait_ms = vorn_ms_until(deadline);
		if (wait_ms == 0)
			return false;
		const int ready = poll(pfds, 3, wait_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0)
			return false;
		if (pfds[1].revents)
			read_stdout(run);
		if (pfds[2].revents)
			read_stderr(run);
		if (pfds[0].revents) {
			clock_gettime(CLOCK_MONOTONIC, &run->ended);
			while (run->out_fd >= 0 && read_stdout(run) > 0) {
			}
			for (int i = 0; i < STDERR_DRAIN_READS && run->err_fd >= 0; i++) {
				if (read_stderr(run) <= 0)
					break;
			}
			return true;
		}
	}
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

/* Runs the command once and keeps what it gave in cmd->last_run. */
static void run_command(struct hwatch_shellcmd *cmd)
{
	struct hwatch_shellcmd_result *result = &cmd->last_run;
	struct command_run run = {};
	const char *value;
	int err;

	/* Due by now in any case: a poll cycle takes a second at least. */
	end_leftover(cmd);
	run.cmd = cmd;
	clock_gettime(CLOCK_MONOTONIC, &run.started);
	if ((err = start_command(&run)) != 0) {
		*result = {};
		snprintf(result->value, sizeof(result->value), "<popen failed (%d)>", err);
		return;
	}
	struct timespec deadline = run.started;
	deadline.tv_sec += g_oss->shellcmd_timeout_s;
	const bool ended = read_until_end(&run, &deadline);

	close_fd(&run.out_fd);
	close_fd(&run.err_fd);
	close(run.pidfd);
	if (run.err_fill > 0 && !run.err_cut)
		log_stderr_line(&run);
	result->ok = ended;
	if (ended) {
		result->measured = ended_status(run.pid, &result->exit_status);
		result->duration_s = seconds_between(&run.started, &run.ended);
		/* What is left gets its second from a timer: the report is not held up. */
		kill(-run.pid, SIGTERM);
		cmd->leftover_pgid = run.pid;
		vorn_timer_schedule(&cmd->leftover_timer, LEFTOVER_GRACE_S, 0);
	} else {
		kill(-run.pid, SIGKILL);
		reap(run.pid);
		cmd->timeouts++;
		result->measured = true;
		result->exit_status = 128 + SIGKILL;
		result->duration_s = g_oss->shellcmd_timeout_s;
	}

	run.out[run.out_fill] = '\0';
	if (!ended)
		value = "<TIMEOUT>"; /* output read so far is dropped */
	else if (run.out_fill == 0)
		value = "<EMPTY>";
	else
		value = run.out;
	if (run.out_fill > 0 && run.out[run.out_fill - 1] == '\n') /* one newline only */
		run.out[run.out_fill - 1] = '\0';
	snprintf(result->value, sizeof(result->value), "%s", value);
}

/* Adds the leaf of the command's last run under `parent`, with its figures. */
static void report_last_run(const struct hwatch_shellcmd *cmd, struct value_node *parent)
{
	const struct hwatch_shellcmd_result *result = &cmd->last_run;
	struct value_node *leaf = value_node_add(parent, cmd->cmd_name, result->value);

	value_node_figure(leaf, METRIC_SHELLCMD_OK, result->ok);
	if (result->measured) {
		value_node_figure(leaf, METRIC_SHELLCMD_EXIT_STATUS, result->exit_status);
		value_node_figure(leaf, METRIC_SHELLCMD_DURATION, result->duration_s);
	}
	value_node_figure(leaf, METRIC_SHELLCMD_TIMEOUTS, (double)cmd->timeouts);
	value_node_figure_text(leaf, METRIC_SHELLCMD_VALUE);
}

void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent)
{
	run_command(cmd);
	/* Without a parent (the probe's node was refused) the command runs but is not reported: a
	 * null parent would make a stray root that is never freed. */
	if (parent)
		report_last_run(cmd, parent);
}

int hwatch_shellcmd_poll(struct value_node *root)
{
	struct value_node *node;
	struct hwatch_shellcmd *cmd;

	if (llist_empty(&g_oss->shellcmds))
		return 0;

	/* Null when the root already has a "shellcmd" node: the commands run, nothing is added. */
	node = value_node_add(root, "shellcmd", nullptr);
	llist_for_each_entry(cmd, &g_oss->shellcmds, list)
		hwatch_shellcmd_run(cmd, node);
	return 0;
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

DEFCMD(cfg_shellcmd_timeout, cfg_shellcmd_timeout_cmd, "shellcmd-timeout <1-3600>",
       "Time limit of each shell command\nSeconds a shell command may run before it is killed\n")
{
	g_oss->shellcmd_timeout_s = (unsigned int)strtoul(argv[0], nullptr, 10);
	return CMD_SUCCESS;
}

/* No command enters this node: it exists so that the configuration writer runs. */
static struct cmd_node shellcmd_node = {SHELLCMD_NODE, "%s(config-shellcmd)# ", 1};

static int config_write_shellcmd(struct vty *vty)
{
	if (g_oss->shellcmd_timeout_s != HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S)
		vty_out(vty, "shellcmd-timeout %u%s", g_oss->shellcmd_timeout_s, VTY_NEWLINE);
	return 0;
}

static void hwatch_shellcmd_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_no_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_shellcmd_timeout_cmd);
	install_node(&shellcmd_node, config_write_shellcmd);
}

/* At the exit (one-shot mode, or a reader of the report that went away) what is left of the last
 * runs is killed at once: no timer runs any more. */
static void end_all_leftovers(void)
{
	struct hwatch_shellcmd *cmd;

	if (!g_oss)
		return;
	llist_for_each_entry(cmd, &g_oss->shellcmds, list)
		end_leftover(cmd);
}

int hwatch_shellcmd_init(void)
{
	/* An ignored SIGCHLD, left by whoever started the monitor, would have the kernel reap each
	 * shell at its end: its status would be lost, and the id of its process group could pass
	 * to another group before what is left in it has been killed. */
	signal(SIGCHLD, SIG_DFL);
	hwatch_shellcmd_vty_init();
	atexit(end_all_leftovers);
	return 0;
}

void hwatch_shellcmd_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->shellcmds, hwatch_shellcmd_destroy);
	st->shellcmd_timeout_s = HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S;
}
