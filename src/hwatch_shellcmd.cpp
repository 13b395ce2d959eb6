/* Shell command probe: runs each configured command through the system shell on every poll cycle
 * and reports up to 511 bytes of its standard output under the command's name; a command that
 * outlasts the time-out is killed with its process group. */
#include "hwatch_shellcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>
/* glibc 2.36's header declares its functions without C linkage for C++. */
extern "C" {
#include <sys/pidfd.h>
}

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vorn/timer.h"
#include "vty/command.h"

struct hwatch_shellcmd *hwatch_shellcmd_find(const char *name)
{
	return static_cast<struct hwatch_shellcmd *>(
	    name_index_find(&g_oss->shellcmds_by_name, name));
}

struct hwatch_shellcmd *hwatch_shellcmd_add(const char *name, const char *text)
{
	struct hwatch_shellcmd *cmd;

	if (hwatch_shellcmd_find(name))
		return nullptr;

	cmd = talloc_zero(g_oss, struct hwatch_shellcmd);
	VORN_ASSERT(cmd);
	cmd->cmd_name = talloc_strdup(cmd, name);
	VORN_ASSERT(cmd->cmd_name);
	cmd->cmd_text = talloc_strdup(cmd, text);
	VORN_ASSERT(cmd->cmd_text);
	llist_add_tail(&cmd->list, &g_oss->shellcmds);
	name_index_add(&g_oss->shellcmds_by_name, g_oss, cmd->cmd_name, cmd);
	return cmd;
}

void hwatch_shellcmd_destroy(struct hwatch_shellcmd *cmd)
{
	name_index_del(&g_oss->shellcmds_by_name, cmd->cmd_name);
	llist_del(&cmd->list);
	talloc_free(cmd);
}

static unsigned int shellcmd_timeout_s = HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S;

/* Starts `/bin/sh -c text` with its standard output on `out_fd`, in a process group of its own
 * (so that a time-out can kill everything it started), with standard input from /dev/null, no
 * other descriptor of the monitor (the ping probe's raw socket among them), every signal at its
 * default disposition and none blocked. The monitor ignores SIGPIPE, and an ignored signal stays
 * ignored across exec: a command would get EPIPE instead of ending when its reader stops. Returns
 * 0 and the pid, or an errno value. */
static int spawn_shell(const char *text, int out_fd, pid_t *pid)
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

/* Reads the command's output into buf until end of file, a read error or 511 bytes; false when
 * the deadline passed first. */
static bool read_output(int fd, char *buf, size_t *fill, const struct timespec *deadline)
{
	struct pollfd pfd = {fd, POLLIN, 0};

	while (*fill < 511) {
		const int ready = poll(&pfd, 1, vorn_ms_until(deadline));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0)
			return false;
		if (ready < 0)
			return true;
		const ssize_t got = read(fd, buf + *fill, 511 - *fill);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return true;
		*fill += (size_t)got;
	}
	return true;
}

/* Waits until the process behind `pidfd` has ended or the deadline has passed; true when it
 * ended. */
static bool wait_for_end(int pidfd, const struct timespec *deadline)
{
	struct pollfd pfd = {pidfd, POLLIN, 0};

	for (;;) {
		const int ready = poll(&pfd, 1, vorn_ms_until(deadline));
		if (ready > 0)
			return true;
		if (ready == 0 || errno != EINTR)
			return false;
	}
}

static void reap(pid_t pid)
{
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent)
{
	char buf[512];
	int pipe_fds[2];
	pid_t pid;
	int err;

	if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
		snprintf(buf, sizeof(buf), "<popen failed (%d)>", errno);
	} else if ((err = spawn_shell(cmd->cmd_text, pipe_fds[1], &pid)) != 0) {
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		snprintf(buf, sizeof(buf), "<popen failed (%d)>", err);
	} else {
		const struct timespec deadline =
		    vorn_deadline_after_us((long long)shellcmd_timeout_s * 1000000);
		/* Without a pidfd the end cannot be awaited with a deadline: the command is stopped
		 * at once, as one that could not be started. */
		const int pidfd = pidfd_open(pid, 0);
		const int pidfd_errno = errno;
		size_t fill = 0;

		close(pipe_fds[1]);
		const bool in_time = pidfd >= 0 && read_output(pipe_fds[0], buf, &fill, &deadline);
		/* Closed before the wait, so that a writer past the 511 bytes gets SIGPIPE. */
		close(pipe_fds[0]);
		const bool ended = in_time && wait_for_end(pidfd, &deadline);
		if (!ended)
			kill(-pid, SIGKILL);
		reap(pid);
		if (pidfd >= 0)
			close(pidfd);

		buf[fill] = '\0';
		if (pidfd < 0)
			snprintf(buf, sizeof(buf), "<popen failed (%d)>", pidfd_errno);
		else if (!ended)
			strcpy(buf, "<TIMEOUT>"); /* output read so far is dropped */
		else if (fill == 0)
			strcpy(buf, "<EMPTY>");
		else if (buf[fill - 1] == '\n') /* one trailing newline only */
			buf[fill - 1] = '\0';
	}
	/* Without a parent (the probe's node was refused) the command runs but is not reported: a
	 * null parent would make a stray root that is never freed. */
	if (parent)
		value_node_figure_text(value_node_add(parent, cmd->cmd_name, buf),
		                       METRIC_SHELLCMD_VALUE);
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
	cmd = hwatch_shellcmd_add(argv[0], text);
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
	struct hwatch_shellcmd *cmd = hwatch_shellcmd_find(argv[0]);

	if (!cmd) {
		vty_out(vty, "Cannot find shell cmd for '%s'%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	hwatch_shellcmd_destroy(cmd);
	return CMD_SUCCESS;
}

DEFCMD(cfg_shellcmd_timeout, cfg_shellcmd_timeout_cmd, "shellcmd-timeout <1-3600>",
       "Time limit of each shell command\nSeconds a shell command may run before it is killed\n")
{
	shellcmd_timeout_s = (unsigned int)strtoul(argv[0], nullptr, 10);
	return CMD_SUCCESS;
}

/* No command enters this node: it exists so that the configuration writer runs. */
static struct cmd_node shellcmd_node = {SHELLCMD_NODE, "%s(config-shellcmd)# ", 1};

static int config_write_shellcmd(struct vty *vty)
{
	if (shellcmd_timeout_s != HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S)
		vty_out(vty, "shellcmd-timeout %u%s", shellcmd_timeout_s, VTY_NEWLINE);
	return 0;
}

static void hwatch_shellcmd_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_no_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_shellcmd_timeout_cmd);
	install_node(&shellcmd_node, config_write_shellcmd);
}

int hwatch_shellcmd_init(void)
{
	hwatch_shellcmd_vty_init();
	return 0;
}
