/* File probe: reports the first line of each configured file, read afresh on every poll cycle,
 * under the watcher's name, and whether it could be read. */
#include "hwatch_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/command.h"

struct hwatch_file *hwatch_file_find(struct hwatch_state *st, const char *name)
{
	return static_cast<struct hwatch_file *>(name_index_find(&st->files_by_name, name));
}

struct hwatch_file *hwatch_file_add(struct hwatch_state *st, const char *name, const char *path)
{
	struct hwatch_file *file;

	if (hwatch_file_find(st, name))
		return nullptr;

	file = talloc_zero(st, struct hwatch_file);
	VORN_ASSERT(file);
	file->watch_name = talloc_strdup(file, name);
	VORN_ASSERT(file->watch_name);
	file->file_path = talloc_strdup(file, path);
	VORN_ASSERT(file->file_path);
	llist_add_tail(&file->list, &st->files);
	name_index_add(&st->files_by_name, st, file->watch_name, file);
	return file;
}

void hwatch_file_destroy(struct hwatch_state *st, struct hwatch_file *file)
{
	name_index_del(&st->files_by_name, file->watch_name);
	llist_del(&file->list);
	talloc_free(file);
}

void hwatch_file_read(struct hwatch_file *file, struct value_node *parent)
{
	const char *value = "<NOTFOUND>";
	bool readable = false;
	char buf[512];
	FILE *stream;

	/* Non-blocking, so that neither the open nor the read waits for a writer (a FIFO): with
	 * nothing to read yet the file counts as empty. Regular files read as they would
	 * blocking. */
	const int fd = open(file->file_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
	if (fd >= 0 && !stream)
		close(fd);
	if (stream) {
		const bool got_line = fgets(buf, sizeof(buf), stream) != nullptr;

		/* A read that fails (a directory: EISDIR) counts as unreadable, though the value
		 * shows it as empty; a FIFO with nothing written yet (EAGAIN) is readable. */
		readable = got_line || !ferror(stream) || errno == EAGAIN || errno == EWOULDBLOCK;
		fclose(stream);
		value = "<EMPTY>";
		if (got_line) {
			/* The value ends before the newline; a carriage return before it stays. */
			buf[strcspn(buf, "\n")] = '\0';
			value = buf;
		}
	}
	/* Without a parent (the probe's node was refused) the file is read but not reported: a
	 * null parent would make a stray root that is never freed. */
	if (parent) {
		struct value_node *leaf = value_node_add(parent, file->watch_name, value);

		value_node_figure(leaf, METRIC_FILE_READABLE, readable ? 1 : 0);
		value_node_figure_text(leaf, METRIC_FILE_VALUE);
	}
}

int hwatch_file_poll(struct value_node *root)
{
	struct value_node *node;
	struct hwatch_file *file;

	if (llist_empty(&g_oss->files))
		return 0;

	/* Null when the root already has a "file" node: the files are read, nothing is added. */
	node = value_node_add(root, "file", nullptr);
	llist_for_each_entry(file, &g_oss->files, list)
		hwatch_file_read(file, node);
	return 0;
}

DEFCMD(cfg_file, cfg_file_cmd, "file NAME PATH",
       "Configure a file to be monitored/watched\nName of this file-watcher\nPath of file in "
       "filesystem\n")
{
	if (!hwatch_file_add(g_oss, argv[0], argv[1])) {
		vty_out(vty, "Couldn't add file-watcher, maybe it exists?%s", VTY_NEWLINE);
		return CMD_WARNING;
	}
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_file, cfg_no_file_cmd, "no file NAME",
       "Negate a command or set its defaults\nConfigure a file to be monitored/watched\nName of "
       "this file-watcher\n")
{
	struct hwatch_file *file = hwatch_file_find(g_oss, argv[0]);

	if (!file) {
		vty_out(vty, "Cannot find file-watcher for '%s'%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	hwatch_file_destroy(g_oss, file);
	return CMD_SUCCESS;
}

static void hwatch_file_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_file_cmd);
	install_element(CONFIG_NODE, &cfg_no_file_cmd);
}

int hwatch_file_init(void)
{
	hwatch_file_vty_init();
	return 0;
}

void hwatch_file_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->files, hwatch_file_destroy);
}
