/* The -P file: the Prometheus exposition of each cycle's report tree, written beside the file and
 * exchanged with it, so that a reader sees one whole exposition or the next. */
#include "hwatch_metrics.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwatch_options.h"
#include "hwatch_output.h"
#include "report_render.h"

static std::string file_text;
static struct write_episode metrics_episode;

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
static int shown_fd = -1; /* our file now named FILE, or -1 */
static int spare_fd = -1; /* our file now named FILE.tmp, or -1 */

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
	const ssize_t n = pwrite(spare_fd, text.data(), text.size(), 0);
	if (n >= 0 && (size_t)n != text.size())
		errno = ENOSPC; /* a short write to a file: the file system is full */
	/* Cut only when the text is shorter than the spare's old one. */
	if ((size_t)n != text.size() ||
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
	static std::string tmp;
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

	if (!hwatch_options.metrics_file)
		return 0;
	file_text.clear();
	report_append_prometheus(file_text, root, options);
	if (what.empty())
		what = std::string("the metrics file ") + hwatch_options.metrics_file;
	if (replace_file(hwatch_options.metrics_file, file_text) < 0) {
		write_episode_failed(&metrics_episode, errno, what.c_str());
		return -1;
	}
	write_episode_succeeded(&metrics_episode, what.c_str());
	return 0;
}
