/* Process set-up helpers: the fork into the background and the signals a daemon ignores. */
#pragma once

/* Forks into the background: the parent waits until the child calls vorn_daemonize_done (or
 * ends), then exits 0; the child starts a new session with standard input from /dev/null; the
 * working directory, standard output and standard error are kept. Returns 0 in the child, or -1
 * with errno set when the fork fails (or, in the child, when the new session or /dev/null cannot
 * be set up). */
int vorn_daemonize(void);
/* In the child of vorn_daemonize: lets the waiting parent exit. Does nothing elsewhere. */
void vorn_daemonize_done(void);
/* Ignores SIGPIPE, SIGALRM, SIGHUP and SIGIO, so that a lost peer or terminal cannot end the
 * process. */
void vorn_init_ignore_signals(void);
