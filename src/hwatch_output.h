/* How the monitor writes its reports: the format (indented text, JSON Lines or none) and the one
 * write per report to standard output or to the -O file, which SIGHUP reopens. */
#pragma once

#include <cstddef>
#include <ctime>

struct value_node;

enum hwatch_report_format {
	REPORT_TEXT,
	REPORT_JSON,
	REPORT_NONE,
};

/* Set from the command line before the first cycle. */
struct hwatch_output_opts {
	enum hwatch_report_format format;
	const char *output_file; /* -O: reports are appended there; null: standard output */
};
extern struct hwatch_output_opts hwatch_output_opts;

/* The format called `name` ("text", "json", "none"); -1 for any other name. */
int hwatch_report_format_parse(const char *name);

/* Opens the -O file for appending (nothing without -O); -1 after a message naming the file. */
int hwatch_output_open(void);
/* Opens the -O file afresh and closes the old one (on SIGHUP, after a rotation). When the open
 * fails, the reports go on to the old file and the open is tried again before each report. */
void hwatch_output_reopen(void);
/* Writes the report of one cycle in the configured format. A reader that has gone away ends the
 * process with status 1; any other failure is reported once per episode and gives -1. */
int hwatch_output_report(const struct value_node *root, const struct timespec *began);

/* Writes all of `len` bytes (again after a signal); -1 with errno set when the kernel refuses
 * the rest. */
int write_all(int fd, const char *data, size_t len);

/* A run of failures of one kind of write, reported on standard error at its start and its end
 * rather than at every failure: "Error writing WHAT: REASON" for the first failure (or one with
 * another reason), "Writing WHAT works again (N lost)" for the first success after them. */
struct write_episode {
	int error;     /* errno of the failure going on, 0 while writing works */
	unsigned lost; /* writes lost in the failure going on */
};
void write_episode_failed(struct write_episode *ep, int error, const char *what);
void write_episode_succeeded(struct write_episode *ep, const char *what);
