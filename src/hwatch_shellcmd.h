/* Shell command probe internals that the tests reach: the command record and its operations. */
#pragma once

#include "vorn/linuxlist.h"

struct value_node;

/* Seconds a shell command may run when the configuration sets no "shellcmd-timeout". */
constexpr unsigned int HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S = 10;

/* One configured command, in g_oss->shellcmds in configuration order. */
struct hwatch_shellcmd {
	struct llist_head list;
	char *cmd_name; /* unique among commands; the report leaf's name */
	char *cmd_text; /* run by the system shell on every poll */
};

/* The command called `name`, or null. */
struct hwatch_shellcmd *hwatch_shellcmd_find(const char *name);
/* A new command appended to the list, or null when `name` is taken. */
struct hwatch_shellcmd *hwatch_shellcmd_add(const char *name, const char *text);
/* Unlinks the command and frees it with its texts. */
void hwatch_shellcmd_destroy(struct hwatch_shellcmd *cmd);
/* Runs the command and adds its leaf under `parent`: up to 511 bytes of its output, "<EMPTY>",
 * "<TIMEOUT>" when it ran past the time-out (its process group is then killed) or
 * "<popen failed (errno)>"; with a null parent the command runs and nothing is added. */
void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent);
