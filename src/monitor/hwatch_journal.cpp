/* Standard error as a journal stream: a stdio cookie stream over descriptor 2 that puts the
 * syslog priority prefix the journal reads ("<N>") before each line it writes. */
#include "hwatch_journal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "report_sink.h"

static const char *line_priority = "<3>";
static bool at_line_start = true;

/* True when $JOURNAL_STREAM, "DEV:INODE" in decimal, names descriptor 2. */
static bool stderr_is_journal(void)
{
	const char *stream = getenv("JOURNAL_STREAM");
	uintmax_t dev, ino;
	struct stat st;
	int end = 0;

	if (!stream || sscanf(stream, "%ju:%ju%n", &dev, &ino, &end) != 2 || stream[end] != '\0')
		return false;
	return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

/* Writes the bytes with the prefix at every line start, each line with its prefix in one write
 * where it fits, so that lines of standard output sharing the stream cannot come between. */
static ssize_t journal_write(void *, const char *data, size_t len)
{
	char out[4096];
	size_t used = 0;

	for (size_t i = 0; i < len; i++) {
		if (at_line_start) {
			for (const char *p = line_priority; *p; p++)
				out[used++] = *p;
			at_line_start = false;
		}
		out[used++] = data[i];
		at_line_start = data[i] == '\n';
		/* Room for the next byte and a prefix. */
		if (used + 8 > sizeof(out) || at_line_start || i + 1 == len) {
			if (write_all(STDERR_FILENO, out, used) < 0)
				return -1;
			used = 0;
		}
	}
	return static_cast<ssize_t>(len);
}

void hwatch_journal_init(void)
{
	static const cookie_io_functions_t journal_io = {nullptr, journal_write, nullptr, nullptr};
	FILE *journal;

	if (!stderr_is_journal())
		return;
	journal = fopencookie(nullptr, "w", journal_io);
	if (!journal)
		return;
	/* Each line goes out when it is complete, as the journal logs it. */
	setvbuf(journal, nullptr, _IOLBF, BUFSIZ);
	stderr = journal;
}

void hwatch_journal_info(bool info)
{
	/* What was begun keeps the priority it was written under. */
	fflush(stderr);
	line_priority = info ? "<6>" : "<3>";
}
