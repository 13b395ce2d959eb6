/* File probe internals that the tests reach: the watcher record and its list operations. */
#pragma once

#include "vorn/linuxlist.h"

struct hwatch_state;
struct value_node;

/* One file watcher, in the state's files in configuration order. */
struct hwatch_file {
	struct llist_head list;
	char *watch_name; /* unique among watchers; the report leaf's name */
	char *file_path;  /* opened afresh on every poll */
};

/* The watcher called `name`, or null. */
struct hwatch_file *hwatch_file_find(struct hwatch_state *st, const char *name);
/* A new watcher of `path` appended to the list, or null when `name` is taken. */
struct hwatch_file *hwatch_file_add(struct hwatch_state *st, const char *name, const char *path);
/* Unlinks the watcher and frees it with its texts. */
void hwatch_file_destroy(struct hwatch_state *st, struct hwatch_file *file);
/* Adds the watcher's leaf under `parent`: its file's first line, "<NOTFOUND>" or "<EMPTY>", with
 * the figures of the line and of whether the file could be opened and read; with a null parent
 * the file is read and nothing is added. */
void hwatch_file_read(struct hwatch_file *file, struct value_node *parent);
