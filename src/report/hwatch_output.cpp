/* How the monitor writes its reports: the report is formatted into one buffer (indented text or
 * a JSON line) and handed to the kernel in one write, on standard output or appended to the -O
 * file, which is opened only when it is a file of its own or a device; a failed write is reported
 * once per run of failures, and what it left of the report in the -O file is cut off. */
#include "hwatch_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "report_render.h"

/* Where the reports go: standard output, or the -O file once it is open. */
static int output_fd = STDOUT_FILENO;
/* errno of the last failed reopen, whose open is tried again before each report; 0 when none. */
static int reopen_error;
static struct write_episode report_episode;
/* Kept across cycles, so that its memory is allocated once. */
static std::string report_buffer;

int hwatch_report_format_parse(const char *name)
{
	static const char *const names[] = {"text", "json", "none"};

	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		if (strcmp(name, names[i]) == 0)
			return (int)i;
	}
	return -1;
}

const char *output_error_text(int error)
{
	return error == OUTPUT_NOT_REGULAR ? "not a regular file" : strerror(error);
}

void write_episode_failed(struct write_episode *ep, int error, const char *what)
{
	if (ep->error != error)
		fprintf(stderr, "Error writing %s: %s\n", what, output_error_text(error));
	ep->error = error;
	ep->lost++;
}

void write_episode_succeeded(struct write_episode *ep, const char *what)
{
	if (ep->error)
		fprintf(stderr, "Writing %s works again (%u lost)\n", what, ep->lost);
	ep->error = 0;
	ep->lost = 0;
}

int write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		const ssize_t n = write(fd, data, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		data += n;
		len -= (size_t)n;
	}
	return 0;
}

/* What the report messages call the place the reports go. */
static const char *report_target(void)
{
	static std::string target;

	if (!hwatch_options.output_file)
		return "the report";
	if (target.empty())
		target = std::string("the report to ") + hwatch_options.output_file;
	return target.c_str();
}

bool output_file_acceptable(const struct stat *st, bool device_allowed)
{
	return (S_ISREG(st->st_mode) && st->st_nlink == 1) ||
	       (device_allowed && S_ISCHR(st->st_mode));
}

int output_file_open(const char *path, int flags, mode_t mode, bool device_allowed)
{
	const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
	struct stat st;
	int status;

	if (fd < 0) {
		/* The open's own refusals: a link at the path, a FIFO without a reader, a
		 * directory. */
		if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
			errno = OUTPUT_NOT_REGULAR;
		return -1;
	}
	if (fstat(fd, &st) < 0 || (status = fcntl(fd, F_GETFL)) < 0 ||
	    fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	if (!output_file_acceptable(&st, device_allowed)) {
		close(fd);
		errno = OUTPUT_NOT_REGULAR;
		return -1;
	}
	return fd;
}

static int open_output_file(void)
{
	return output_file_open(hwatch_options.output_file, O_WRONLY | O_APPEND | O_CREAT, 0666,
	                        true);
}

int hwatch_output_open(void)
{
	int fd;

	if (!hwatch_options.output_file)
		return 0;
	fd = open_output_file();
	if (fd < 0) {
		fprintf(stderr, "Cannot open the output file %s: %s\n", hwatch_options.output_file,
		        output_error_text(errno));
		return -1;
	}
	output_fd = fd;
	return 0;
}

void hwatch_output_reopen(void)
{
	const int fd = open_output_file();

	if (fd < 0) {
		if (reopen_error != errno)
			fprintf(
			    stderr,
			    "Cannot reopen the output file %s: %s; the reports go on to the file "
			    "opened before\n",
			    hwatch_options.output_file, output_error_text(errno));
		reopen_error = errno;
		return;
	}
	if (reopen_error)
		fprintf(stderr, "Reopened the output file %s\n", hwatch_options.output_file);
	reopen_error = 0;
	close(output_fd);
	output_fd = fd;
}

/* The length of the -O file before a report is appended, when it is a regular file; -1 when
 * there is nothing to cut back (standard output, a device). */
static off_t output_file_length(void)
{
	struct stat st;

	if (!hwatch_options.output_file || fstat(output_fd, &st) < 0 || !S_ISREG(st.st_mode))
		return -1;
	return st.st_size;
}

/* Cuts off the part of a report that a failed write left after `length`, so that the file holds
 * only whole reports. A file that someone else cut meanwhile is not lengthened; one that cannot
 * be cut (append-only) keeps the part. */
static void cut_back_output_file(off_t length)
{
	struct stat st;

	if (length >= 0 && fstat(output_fd, &st) == 0 && st.st_size > length)
		(void)!ftruncate(output_fd, length);
}

int hwatch_output_report(const struct value_node *root, const struct timespec *began)
{
	if (reopen_error)
		hwatch_output_reopen();

	report_buffer.clear();
	switch (hwatch_options.format) {
	case REPORT_TEXT:
		report_append_text(report_buffer, root, 0);
		break;
	case REPORT_JSON:
		report_append_json(report_buffer, root, began);
		break;
	case REPORT_NONE:
		return 0;
	}

	/* A report must reach a pipe, file or journal when it is made, not when a buffer fills. */
	const off_t length = output_file_length();
	if (write_all(output_fd, report_buffer.data(), report_buffer.size()) < 0) {
		const int error = errno;

		cut_back_output_file(length);
		write_episode_failed(&report_episode, error, report_target());
		/* SIGPIPE is ignored, so a reader that has gone away (`hostwatch | head`, a journal
		 * stream that closed) would otherwise leave the monitor reporting into nothing. */
		if (error == EPIPE)
			exit(1);
		return -1;
	}
	write_episode_succeeded(&report_episode, report_target());
	return 0;
}
