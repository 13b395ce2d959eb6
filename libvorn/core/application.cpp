/* Process set-up for a daemon: the fork into the background and the signals it ignores. */
#include "vorn/application.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

/* The child's end of the pipe on which the foreground parent waits; -1 when there is none. */
static int daemonize_release_fd = -1;

int vorn_daemonize(void)
{
	int release[2];

	if (pipe2(release, O_CLOEXEC) < 0)
		return -1;
	pid_t pid = fork();

	if (pid < 0) {
		close(release[0]);
		close(release[1]);
		return -1;
	}
	if (pid > 0) {
		char byte;

		/* The parent stays until the child is running (or has ended): a service manager
		 * that started the parent sees the child's readiness before the parent's exit. */
		close(release[1]);
		while (read(release[0], &byte, 1) < 0 && errno == EINTR)
			;
		/* _exit, not exit: the child owns the stdio buffers and flushes them, so nothing is
		 * written twice. */
		_exit(0);
	}
	close(release[0]);
	daemonize_release_fd = release[1];

	if (setsid() < 0)
		return -1;
	int fd = open("/dev/null", O_RDONLY);
	if (fd < 0)
		return -1;
	if (dup2(fd, STDIN_FILENO) < 0) {
		close(fd);
		return -1;
	}
	if (fd != STDIN_FILENO)
		close(fd);
	return 0;
}

void vorn_daemonize_done(void)
{
	if (daemonize_release_fd < 0)
		return;
	close(daemonize_release_fd);
	daemonize_release_fd = -1;
}

void vorn_init_ignore_signals(void)
{
	signal(SIGPIPE, SIG_IGN);
	signal(SIGALRM, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	signal(SIGIO, SIG_IGN);
}
