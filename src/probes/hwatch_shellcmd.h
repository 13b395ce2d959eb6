/* Shell command probe internals that the tests reach: the command record and its operations. */
#pragma once

#include <sys/types.h>

#include "vorn/linuxlist.h"
#include "vorn/timer.h"

struct hwatch_state;
struct value_node;
struct vorn_ratelimit;

/* Seconds a shell command may run when the configuration sets no "shellcmd-timeout". */
constexpr unsigned int HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S = 10;

/* One configured command, in the state's shellcmds in configuration order. */
struct hwatch_shellcmd {
	struct llist_head list;
	char *cmd_name;                      /* unique among commands; the report leaf's name */
	char *cmd_text;                      /* run by the system shell on every poll */
	struct vorn_ratelimit *stderr_limit; /* of the lines it writes on standard error */
	/* The ended shell of the last run, not yet reaped, while what is left in its process
	 * group has had SIGTERM and waits for the SIGKILL of `leftover_timer`; 0 when none.
	 * Unreaped, the shell keeps its pid, so the group's id cannot pass to another group. */
	pid_t leftover_pgid;
	struct vorn_timer_list leftover_timer;
};

/* The command called `name`, or null. */
struct hwatch_shellcmd *hwatch_shellcmd_find(struct hwatch_state *st, const char *name);
/* A new command running `text` appended to the list, or null when `name` is taken. */
struct hwatch_shellcmd *hwatch_shellcmd_add(struct hwatch_state *st, const char *name,
                                            const char *text);
/* Unlinks the command and frees it with its texts; what is left of its last run is killed. */
void hwatch_shellcmd_destroy(struct hwatch_state *st, struct hwatch_shellcmd *cmd);
/* Runs the command and adds its leaf under `parent`: up to 511 bytes of what its shell wrote on
 * standard output until it ended, "<EMPTY>", "<TIMEOUT>" when it ran past the time-out (its
 * process group is then killed) or "<popen failed (errno)>"; with a null parent the command runs
 * and nothing is added. Each line it writes on standard error goes to the monitor's as
 * "shellcmd NAME: LINE", escaped, cut to 512 bytes and rate-limited. What is left in its process
 * group when the shell has ended gets SIGTERM, and SIGKILL from a timer a second later. */
void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent);
