/* Shell internals shared by the terminal side (vty.cpp) and the command matcher (command.cpp). */
#pragma once

#include <cstddef>

#include "vty/command.h"

/* The application information given to vty_init (a copy). */
extern struct vty_app_info vty_app;
/* Talloc context of the shell's own records, made by vty_init. */
extern void *tall_vty_ctx;

/* Where the argument is that made a line fail with CMD_STATUS_BAD_ARGUMENT. */
struct cmd_bad_argument {
	size_t offset;     /* of the refused word in the line */
	size_t length;     /* of the refused word */
	const char *token; /* the syntax token that refused it */
};

/* vty_execute_line; for a bad argument also fills *bad when it is not null. */
enum cmd_status cmd_execute(struct vty *vty, const char *line, struct cmd_bad_argument *bad);
