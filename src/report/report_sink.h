/* Where the rendered reports are written: the report of each cycle (indented text, JSON Lines or
 * none) in one write to standard output or to the -O file, which SIGHUP reopens, and the -P file,
 * replaced by an exchange with its spare; both opened without following links and told once per
 * run of failed writes. The one write of a whole buffer serves them and the journal stream. The
 * latest exposition is kept for the -L endpoint. */
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "hwatch_options.h"

struct value_node;

/* The format called `name` ("text", "json", "none"); -1 for any other name. */
int hwatch_report_format_parse(const char *name);

/* Opens the -O file for appending (nothing without -O): a regular file with one link or a
 * character device, never through a link or into a FIFO; -1 after a message naming the file. */
int hwatch_output_open(void);
/* Opens the -O file afresh and closes the old one (on SIGHUP, after a rotation). When the open
 * fails, the reports go on to the old file and the open is tried again before each report. */
void hwatch_output_reopen(void);
/* Writes the report of one cycle in the configured format: 0, or the error of a failed write,
 * reported once per run of failures (EPIPE: the reader has gone away). A failed write to the -O
 * file cuts the file back to its length before the report, so that it holds only whole
 * reports. */
int hwatch_output_report(const struct value_node *root, const struct timespec *began);

/* Renders the figures of the finished tree as `options` say, as the latest exposition (with -P or
 * -L), and writes it to the -P file: 0, or the error of the step that failed, reported once per
 * run of failures. */
int hwatch_metrics_write(const struct value_node *root, const struct prometheus_options *options);
/* The latest exposition, the same bytes as the -P file of its cycle; null before the first. */
std::shared_ptr<const std::string> hwatch_metrics_latest(void);
/* Removes the -P file and its spare where they are still the monitor's own files, so that a
 * monitor that has ended leaves no samples behind. */
void hwatch_metrics_remove(void);

/* Writes all of `len` bytes (again after a signal): 0, or -1 with errno set when the kernel
 * refuses the rest or takes none of it (ENOSPC then). */
int write_all(int fd, const char *data, size_t len);
