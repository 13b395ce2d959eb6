/* Configuration shell terminal: the context a command runs in and where its output goes. */
#pragma once

#include <cstdio>

enum vty_type {
	VTY_TERM, /* interactive terminal: lines end in "\r\n" */
	VTY_FILE, /* configuration file or writer output: lines end in "\n" */
};

struct vty {
	enum vty_type type;
	int node;    /* current node id */
	void *index; /* object of the current node */
	FILE *out;   /* where vty_out writes */
	void *priv;  /* the caller's pointer given to vty_read_config_file */
};

/* Line end for the terminal's type. */
#define VTY_NEWLINE ((vty)->type == VTY_TERM ? "\r\n" : "\n")

/* Application information given to vty_init. */
struct vty_app_info {
	const char *name;
	const char *version;
	const char *copyright; /* legal notice text, printed as given */
	void *tall_ctx;        /* talloc parent of the shell's own records; may be null */
	/* Sets node and index for the parent of the current node; returns the new node id.
	 * May be null, like is_config_node: then no line climbs to a parent node. */
	int (*go_parent_cb)(struct vty *vty);
	/* True for configuration nodes: only these are left for their parent. */
	int (*is_config_node)(struct vty *vty, int node);
};

/* Sets up the shell, once, with the application information (the record is copied; its texts
 * must live on) and installs CONFIG_NODE. */
void vty_init(const struct vty_app_info *app_info);
/* Formatted output to the terminal; returns the number of bytes written (negative on error). To
 * standard error, the log, each call writes one line escaped as vorn_log_printf does. */
int vty_out(struct vty *vty, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Runs each line of the file as a command (vty_execute_line), starting in CONFIG_NODE, in a
 * VTY_FILE terminal whose output goes to standard error and whose priv is `priv`. Lines may be of
 * any length. A line that fails is reported on standard error with the file name, line number
 * and line, and ends the read. Returns 0, or a negative number when the file cannot be read or a
 * line fails. */
int vty_read_config_file(const char *file_name, void *priv);
/* Writes the running configuration: every installed node's writer, in node id order, to `out`.
 * A failing writer does not stop the others. Returns 0, or the first non-zero writer result. */
int vty_write_config(FILE *out);
/* Prints name and version, and with `print_copyright` the legal notice, on standard output. */
void print_version(int print_copyright);
