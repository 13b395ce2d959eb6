/* Shell command probe internals that the tests reach: the command record and its operations. */
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "vorn/linuxlist.h"
#include "vorn/timer.h"

struct hwatch_state;
struct value_node;
struct vorn_ratelimit;

/* Seconds a shell command may run when the configuration sets no "shellcmd-timeout". */
constexpr unsigned int HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S = 10;

/* What the last run of a command gave: everything its leaf reports. A run fills it at its end. */
struct hwatch_shellcmd_result {
	/* The leaf's text: up to 511 bytes of what the shell wrote on standard output until it
	 * ended, one trailing newline removed; "<EMPTY>", "<TIMEOUT>" or "<popen failed (errno)>".
	 */
	char value[512];
	bool ok; /* the shell ran to its end within the time-out, whatever its exit status */
	/* A process ran and its end is known: exit_status and duration_s hold. False when the
	 * command could not be started. */
	bool measured;
	/* The shell's exit status, or 128 + the number of the signal that ended it: 137 (SIGKILL)
	 * for one killed at the time-out. */
	int exit_status;
	double
	    duration_s; /* from its start to the shell's end; the time-out for one killed at it */
};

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
	struct hwatch_shellcmd_result last_run;
	uint64_t timeouts; /* runs killed at the time-out since the command was configured */
};

/* The command called `name`, or null. */
struct hwatch_shellcmd *hwatch_shellcmd_find(struct hwatch_state *st, const char *name);
/* A new command running `text` appended to the list, or null when `name` is taken. */
struct hwatch_shellcmd *hwatch_shellcmd_add(struct hwatch_state *st, const char *name,
                                            const char *text);
/* Unlinks the command and frees it with its texts; what is left of its last run is killed. */
void hwatch_shellcmd_destroy(struct hwatch_state *st, struct hwatch_shellcmd *cmd);
/* Runs the command, keeps what it gave in its last_run (see struct hwatch_shellcmd_result) and
 * adds its leaf under `parent` with that text and the figures: ok, the exit status and duration
 * when a process ran, the count of time-outs, and the text as a number or an info sample. A
 * command that runs past the time-out has its process group killed. With a null parent the
 * command runs and nothing is added. Each line it writes on standard error goes to the monitor's
 * as "shellcmd NAME: LINE", escaped, cut to 512 bytes and rate-limited. What is left in its
 * process group when the shell has ended gets SIGTERM, and SIGKILL from a timer a second later. */
void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent);
