/* Shell command probe internals that the tests reach: the command record, the work it carries from
 * cycle to cycle, and its operations. */
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "vorn/linuxlist.h"
#include "vorn/timer.h"

struct hwatch_state;
struct shellcmd_run;
struct value_node;
struct vorn_ratelimit;

/* Seconds a shell command may run when the configuration sets no "shellcmd-timeout". */
constexpr unsigned int HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S = 10;

/* What the last finished run of a command gave: everything its leaf reports. A run fills it at
 * its end; until the first has ended it holds "<PENDING>". */
struct hwatch_shellcmd_result {
	/* The leaf's text: up to 511 bytes of what the shell wrote on standard output until it
	 * ended, one trailing newline removed; "<EMPTY>", "<TIMEOUT>", "<popen failed (errno)>", or
	 * "<PENDING>" before the first run has ended. */
	char value[512];
	/* The shell ran to its end within the time-out, whatever its exit status; false until the
	 * first run has ended. */
	bool ok;
	/* A process ran and its end is known: exit_status and duration_s hold. False when the
	 * command could not be started, and before the first run has ended. */
	bool measured;
	/* The shell's exit status, or 128 + the number of the signal that ended it: 137 (SIGKILL)
	 * for one killed at the time-out. */
	int exit_status;
	double
	    duration_s; /* from its start to the shell's end; the time-out for one killed at it */
};

/* What a command keeps from one cycle to the next: its run in flight, what the last ended run
 * left in its process group, its last result and its counts. It is a record of its own under the
 * command, so that a reload can hand it to the new record of a command whose name and text are
 * unchanged (talloc_steal, and `cmd` set to the new record) and the run goes on. */
struct hwatch_shellcmd_work {
	struct hwatch_shellcmd *cmd;         /* the command it belongs to */
	struct vorn_ratelimit *stderr_limit; /* of the lines it writes on standard error */
	/* The run in flight: its shell runs, or it was killed and has not yet been seen to end.
	 * Null between runs; a command is not started again while it has one. */
	struct shellcmd_run *run;
	/* The ended shell of the last run, not yet reaped, while what is left in its process
	 * group has had SIGTERM and waits for the SIGKILL of `leftover_timer`; 0 when none.
	 * Unreaped, the shell keeps its pid, so the group's id cannot pass to another group. */
	pid_t leftover_pgid;
	struct vorn_timer_list leftover_timer;
	struct hwatch_shellcmd_result last_run;
	uint64_t timeouts; /* runs killed at the time-out since the command was configured */
};

/* One configured command, in the state's shellcmds in configuration order. */
struct hwatch_shellcmd {
	struct llist_head list;
	char *cmd_name; /* unique among commands; the report leaf's name */
	char *cmd_text; /* run by the system shell once per cycle */
	struct hwatch_shellcmd_work *work;
};

/* The command called `name`, or null. */
struct hwatch_shellcmd *hwatch_shellcmd_find(struct hwatch_state *st, const char *name);
/* A new command running `text` appended to the list, or null when `name` is taken. */
struct hwatch_shellcmd *hwatch_shellcmd_add(struct hwatch_state *st, const char *name,
                                            const char *text);
/* Unlinks the command and frees it with its texts. A run in flight has its process group killed
 * and its shell reaped: the shell gets a tenth of a second to end, and one that does not (held in
 * the kernel, as by a hung mount) is reaped by the main loop once it ends. What is left of its
 * last ended run is killed. */
void hwatch_shellcmd_destroy(struct hwatch_state *st, struct hwatch_shellcmd *cmd);
