/* Where the rendered reports are written. Each report is formatted into one buffer and handed
 * to the kernel in one write, on standard output or appended to the -O file; the metrics file is
 * written beside the -P file and exchanged with it, so that a reader sees one whole exposition or
 * the next. Output paths are opened only when they hold a file of their own (or, for -O, a
 * device); a failed write is reported once per run of failures, and what it left of a report in
 * the -O file is cut off. The callers decide what a failure means: a reader that has gone away
 * ends the monitor, in its main. */
#include "report_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "report_render.h"

/* The error of an output path that holds something the monitor must not write through or
 * replace: a symbolic link, FIFO, directory or socket, or a file with another name. It is no
 * errno value of the system's; output_error_text() tells it as "not a regular file". */
enum { OUTPUT_NOT_REGULAR = 4096 };

int write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		const ssize_t n = write(fd, data, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		/* A write that takes nothing would be tried for ever: the device takes no more. */
		if (n == 0) {
			errno = ENOSPC;
			return -1;
		}
		data += n;
		len -= (size_t)n;
	}
	return 0;
}

/* The text of `error`: an errno value, or OUTPUT_NOT_REGULAR. */
static const char *output_error_text(int error)
{
	return error == OUTPUT_NOT_REGULAR ? "not a regular file" : strerror(error);
}

/* A run of failures of one kind of write, reported on standard error at its start and its end
 * rather than at every failure: "Error writing WHAT: REASON" for the first failure (or one with
 * another reason), "Writing WHAT works again (N lost)" for the first success after them. */
struct write_episode {
	int error;     /* errno of the failure going on, 0 while writing works */
	unsigned lost; /* writes lost in the failure going on */
};

static void write_episode_failed(struct write_episode *ep, int error, const char *what)
{
	if (ep->error != error)
		fprintf(stderr, "Error writing %s: %s\n", what, output_error_text(error));
	ep->error = error;
	ep->lost++;
}

static void write_episode_succeeded(struct write_episode *ep, const char *what)
{
	if (ep->error)
		fprintf(stderr, "Writing %s works again (%u lost)\n", what, ep->lost);
	ep->error = 0;
	ep->lost = 0;
}

/* True when `st` is what the monitor writes: a regular file with one link (no other name sees
 * what is written), or with `device_allowed` a character device (which only root can make). */
static bool output_file_acceptable(const struct stat *st, bool device_allowed)
{
	return (S_ISREG(st->st_mode) && st->st_nlink == 1) ||
	       (device_allowed && S_ISCHR(st->st_mode));
}

/* Opens `path` with `flags` (O_WRONLY and O_CREAT, O_APPEND or O_EXCL) and `mode`, without
 * following a link at it, waiting for a FIFO's reader or taking a terminal, and checks what it
 * opened as above: a blocking descriptor, or -1 with errno set (OUTPUT_NOT_REGULAR for anything
 * else, and for the open's own refusal of a link, of a FIFO without a reader and of a
 * directory). */
static int output_file_open(const char *path, int flags, mode_t mode, bool device_allowed)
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
		return error;
	}
	write_episode_succeeded(&report_episode, report_target());
	return 0;
}

/* The -P file is replaced by renaming a complete file over it, so that a reader sees the old
 * file or the new one, never a part of one. Making a file and dropping the one it replaces would
 * cost the file system more than the whole poll cycle (ext4 flushes a file renamed over another),
 * so two files take turns: the spare, named FILE.tmp, is rewritten in place and exchanged with the
 * one shown. The spare is rewritten only under a write lease, which the kernel grants only while
 * nobody else has the file open: a reader still at the content it opened a cycle ago keeps it
 * whole, and a fresh spare is made instead. Both files are readable by all: the exporter that
 * reads them runs as another user.
 *
 * Whoever can write the directory can put anything at either name between two cycles. Nothing is
 * ever written by name: the spare is opened as output_file_open() opens, or made anew with
 * O_EXCL, and written through its descriptor only while FILE.tmp names it and nothing else does.
 * What FILE names is only replaced, and only when it is ours, missing, or a regular file with one
 * link (an earlier run's): a link, FIFO, directory, device or file with another name stays, and
 * the cycle fails with OUTPUT_NOT_REGULAR. */
static int shown_fd = -1;      /* our file now named FILE, or -1 */
static int spare_fd = -1;      /* our file now named FILE.tmp, or -1 */
static std::string spare_path; /* FILE.tmp */
static struct write_episode metrics_episode;
/* The latest cycle's exposition, shared with the HTTP endpoint's replies that are still being
 * sent: the next cycle renders into the same buffer when nobody else holds it (so that its memory
 * is allocated once), else into a new one. */
static std::shared_ptr<std::string> metrics_text;

/* True when `path` names (without following a link) the file open as `fd`. */
static bool names_file(const char *path, int fd)
{
	struct stat named, opened;

	return fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
	       named.st_ino == opened.st_ino;
}

/* Checks that what `path` names may be replaced. When it is not the file we showed (someone
 * replaced or removed it), that file is dropped: what the exchange brings back is not ours.
 * -1 with errno set when something else is there. */
static int check_shown(const char *path)
{
	struct stat st;

	if (shown_fd >= 0 && names_file(path, shown_fd))
		return 0;
	if (shown_fd >= 0) {
		close(shown_fd);
		shown_fd = -1;
	}
	if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0)
		return errno == ENOENT ? 0 : -1;
	if (!output_file_acceptable(&st, false)) {
		errno = OUTPUT_NOT_REGULAR;
		return -1;
	}
	return 0;
}

/* Opens the spare `tmp` with O_CREAT and `flags`, readable by all; -1 with errno set. */
static int open_spare(const char *tmp, int flags)
{
	const int fd = output_file_open(tmp, O_WRONLY | O_CREAT | flags, 0644, false);

	if (fd >= 0 && fchmod(fd, 0644) < 0) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

/* Writes `text` over the spare in place; 1 when the spare cannot be used (someone made another
 * name for it, it is open elsewhere, or a file system without leases), -1 with errno set when
 * the write fails. */
static int rewrite_spare(const std::string &text)
{
	struct stat st;
	int rc = 0;

	/* The other name would show the new content too. */
	if (fstat(spare_fd, &st) < 0 || st.st_nlink != 1 ||
	    fcntl(spare_fd, F_SETLEASE, F_WRLCK) < 0)
		return 1;
	/* Cut only when the text is shorter than the spare's old one. */
	if (lseek(spare_fd, 0, SEEK_SET) < 0 || write_all(spare_fd, text.data(), text.size()) < 0 ||
	    ((off_t)text.size() < st.st_size && ftruncate(spare_fd, (off_t)text.size()) < 0))
		rc = -1;
	const int error = errno;
	fcntl(spare_fd, F_SETLEASE, F_UNLCK);
	errno = error;
	return rc;
}

/* A new file named `tmp` in place of the spare, holding `text`: its descriptor, or -1 with errno
 * set. */
static int make_spare(const char *tmp, const std::string &text)
{
	int fd, error;

	close(spare_fd);
	spare_fd = -1;
	if (unlink(tmp) < 0 && errno != ENOENT)
		return -1;
	fd = open_spare(tmp, O_EXCL);
	if (fd < 0)
		return -1;
	if (write_all(fd, text.data(), text.size()) == 0)
		return fd;
	error = errno;
	close(fd);
	unlink(tmp);
	errno = error;
	return -1;
}

/* Shows `text` as the file `path`; -1 with errno set when a step fails. */
static int replace_file(const char *path, const std::string &text)
{
	std::string &tmp = spare_path;
	int fd, rc;

	if (tmp.empty())
		tmp = std::string(path) + ".tmp";
	if (check_shown(path) < 0)
		return -1;
	/* A spare that lost its name (someone replaced it, or the file shown that became the spare,
	 * or removed FILE.tmp) would never be seen; what FILE.tmp names now is opened instead. */
	if (spare_fd >= 0 && !names_file(tmp.c_str(), spare_fd)) {
		close(spare_fd);
		spare_fd = -1;
	}
	if (spare_fd < 0) {
		spare_fd = open_spare(tmp.c_str(), 0);
		if (spare_fd < 0)
			return -1;
	}
	rc = rewrite_spare(text);
	if (rc < 0)
		return -1;
	if (rc == 0) {
		fd = spare_fd;
		spare_fd = -1;
	} else {
		fd = make_spare(tmp.c_str(), text);
		if (fd < 0)
			return -1;
	}

	if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
		/* The file shown until now is the next spare; one that we did not write goes. */
		spare_fd = shown_fd;
		if (spare_fd < 0)
			unlink(tmp.c_str());
	} else if (rename(tmp.c_str(), path) == 0) {
		/* No file to exchange with yet, or a file system that cannot exchange. */
		if (shown_fd >= 0)
			close(shown_fd);
	} else {
		const int error = errno;
		close(fd);
		unlink(tmp.c_str());
		errno = error;
		return -1;
	}
	shown_fd = fd;
	return 0;
}

int hwatch_metrics_write(const struct value_node *root, const struct prometheus_options *options)
{
	static std::string what;

	if (!hwatch_options.metrics_file && !hwatch_options.listen_address)
		return 0;
	if (!metrics_text || metrics_text.use_count() > 1)
		metrics_text = std::make_shared<std::string>();
	metrics_text->clear();
	report_append_prometheus(*metrics_text, root, options);
	if (!hwatch_options.metrics_file)
		return 0;
	if (what.empty())
		what = std::string("the metrics file ") + hwatch_options.metrics_file;
	if (replace_file(hwatch_options.metrics_file, *metrics_text) < 0) {
		const int error = errno;

		write_episode_failed(&metrics_episode, error, what.c_str());
		return error;
	}
	write_episode_succeeded(&metrics_episode, what.c_str());
	return 0;
}

std::shared_ptr<const std::string> hwatch_metrics_latest(void)
{
	return metrics_text;
}

void hwatch_metrics_remove(void)
{
	if (shown_fd >= 0 && names_file(hwatch_options.metrics_file, shown_fd))
		unlink(hwatch_options.metrics_file);
	if (spare_fd >= 0 && names_file(spare_path.c_str(), spare_fd))
		unlink(spare_path.c_str());
}
