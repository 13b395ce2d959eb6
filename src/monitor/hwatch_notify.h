/* Tells a service manager (systemd's notify socket) that the monitor is ready and still reporting.
 */
#pragma once

/* Sends the newline-separated assignments `state` ("READY=1", "WATCHDOG=1") as one datagram to
 * the socket named by $NOTIFY_SOCKET ('@' first: the abstract namespace). Does nothing when the
 * variable is unset; a socket that cannot be reached is not waited for, and the failure is not
 * reported again. */
void hwatch_notify(const char *state);
/* Readiness after the configuration has been read; `daemonized`: this process is the child of -D,
 * so it names itself as the service's main process. */
void hwatch_notify_ready(bool daemonized);
