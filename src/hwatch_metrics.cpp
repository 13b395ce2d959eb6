/* The -P file: the Prometheus exposition of each cycle's report tree, written beside the file and
 * exchanged with it, so that a reader sees one whole exposition or the next. */
#include "hwatch_metrics.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwatch_output.h"
#include "report_render.h"

const char *hwatch_metrics_file;

static std::string file_text;
static struct write_episode metrics_episode;

/* The -P file is replaced by renaming a complete file over it, so that a reader sees the old
 * file or the new one, never a part of one. Making a file and dropping the one it replaces would
 * cost the file system more than the whole poll cycle (ext4 flushes a file renamed over another),
 * so two files take turns: the spare, named FILE.tmp, is rewritten in place and exchanged with the
 * one shown. The spare is rewritten only under a write lease, which the kernel grants only while
 * nobody else has the file open: a reader still at the content it opened a cycle ago keeps it
 * whole, and a fresh spare is made instead. Both files are readable by all: the exporter that
 * reads them runs as another user. */
static int shown_fd = -1; /* our file now named FILE, or -1 */
static int spare_fd = -1; /* our file now named FILE.tmp, or -1 */

/* Writes `text` over the spare in place; 1 when the spare cannot be used (gone, replaced by
 * someone else, open elsewhere, or a file system without leases), -1 with errno set when the
 * write fails. */
static int rewrite_spare(const std::string &text)
{
	struct stat st;
	int rc = 0;

	/* A spare that lost its name (someone replaced the file shown, which then became the spare,
	 * or removed FILE.tmp) would never be seen. */
	if (spare_fd < 0 || fstat(spare_fd, &st) < 0 || st.st_nlink != 1 ||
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

/* A new file named `tmp` holding `text`: its descriptor, or -1 with errno set. */
static int make_spare(const char *tmp, const std::string &text)
{
	int fd, error;

	if (spare_fd >= 0) {
		close(spare_fd);
		spare_fd = -1;
	}
	if (unlink(tmp) < 0 && errno != ENOENT)
		return -1;
	fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	if (fchmod(fd, 0644) == 0 && write_all(fd, text.data(), text.size()) == 0)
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

int hwatch_metrics_write(const struct value_node *root)
{
	static std::string what;

	if (!hwatch_metrics_file)
		return 0;
	file_text.clear();
	report_append_prometheus(file_text, root);
	if (what.empty())
		what = std::string("the metrics file ") + hwatch_metrics_file;
	if (replace_file(hwatch_metrics_file, file_text) < 0) {
		write_episode_failed(&metrics_episode, errno, what.c_str());
		return -1;
	}
	write_episode_succeeded(&metrics_episode, what.c_str());
	return 0;
}
