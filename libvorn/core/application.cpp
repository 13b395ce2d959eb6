/* Process set-up for a daemon: the fork into the background and the signals it ignores. */
#include "vorn/application.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

int vorn_daemonize(void)
{
	pid_t pid = fork();

	if (pid < 0)
		return -1;
	/* _exit, not exit: the child owns the stdio buffers and flushes them, so nothing is
	 * written twice. */
	if (pid > 0)
		_exit(0);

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

void vorn_init_ignore_signals(void)
{
	signal(SIGPIPE, SIG_IGN);
	signal(SIGALRM, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	signal(SIGIO, SIG_IGN);
}
