/* How the monitor writes its reports: the format (indented text, JSON Lines or none) and the one
 * write per report to standard output or to the -O file, which SIGHUP reopens. */
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "hwatch_options.h"

struct stat;
struct value_node;

/* The format called `name` ("text", "json", "none"); -1 for any other name. */
int hwatch_report_format_parse(const char *name);

/* Opens the -O file for appending (nothing without -O), as output_file_open() does with a
 * character device allowed; -1 after a message naming the file. */
int hwatch_output_open(void);
/* Opens the -O file afresh and closes the old one (on SIGHUP, after a rotation). When the open
 * fails, the reports go on to the old file and the open is tried again before each report. */
void hwatch_output_reopen(void);
/* Writes the report of one cycle in the configured format. A reader that has gone away ends the
 * process with status 1; any other failure is reported once per episode and gives -1, and cuts
 * the -O file back to its length before the report, so that it holds only whole reports. */
int hwatch_output_report(const struct value_node *root, const struct timespec *began);

/* Writes all of `len` bytes (again after a signal); -1 with errno set when the kernel refuses
 * the rest. */
int write_all(int fd, const char *data, size_t len);

/* The error of an output path that holds something the monitor must not write through or
 * replace: a symbolic link, FIFO, directory or socket, or a file with another name. It is no
 * errno value of the system's; output_error_text() tells it as "not a regular file". */
enum { OUTPUT_NOT_REGULAR = 4096 };
/* The text of `error`: an errno value, or the one above. */
const char *output_error_text(int error);
/* True when `st` is what the monitor writes: a regular file with one link (no other name sees
 * what is written), or with `device_allowed` a character device (which only root can make). */
bool output_file_acceptable(const struct stat *st, bool device_allowed);
/* Opens `path` with `flags` (O_WRONLY and O_CREAT, O_APPEND or O_EXCL) and `mode`, without
 * following a link at it, waiting for a FIFO's reader or taking a terminal, and checks what it
 * opened as above: a blocking descriptor, or -1 with errno set (OUTPUT_NOT_REGULAR for anything
 * else, and for the open's own refusal of a link, of a FIFO without a reader and of a
 * directory). */
int output_file_open(const char *path, int flags, mode_t mode, bool device_allowed);

/* A run of failures of one kind of write, reported on standard error at its start and its end
 * rather than at every failure: "Error writing WHAT: REASON" for the first failure (or one with
 * another reason), "Writing WHAT works again (N lost)" for the first success after them. */
struct write_episode {
	int error;     /* errno of the failure going on, 0 while writing works */
	unsigned lost; /* writes lost in the failure going on */
};
void write_episode_failed(struct write_episode *ep, int error, const char *what);
void write_episode_succeeded(struct write_episode *ep, const char *what);
