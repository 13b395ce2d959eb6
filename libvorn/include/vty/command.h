/* Configuration shell commands and nodes: registration, matching and execution of command lines. */
#pragma once

#include "vty/vty.h"

/* Node ids of the shell itself; applications number their own nodes from 36 up. */
enum node_type {
	CONFIG_NODE = 4,
	VTY_APP_NODE_FIRST = 36,
	VTY_NODE_MAX = 64,
};

/* Handler result: success, or a warning after a message on the vty. */
constexpr int CMD_SUCCESS = 0;
constexpr int CMD_WARNING = 1;

struct cmd_node {
	int node;           /* node id */
	const char *prompt; /* with one "%s" for the host name */
	int vtysh;          /* node flag */
};

/* Syntax tokens, separated by blanks:
 *   keyword  a word starting with a lower-case letter or digit: matches itself exactly
 *            (case-sensitive, never abbreviated)
 *   NAME     an upper-case word (letters, digits, '_', '-'): any one word
 *   A.B.C.D  a dotted IPv4 address as inet_pton(AF_INET) takes it
 *   <lo-hi>  decimal digits only, with a value from lo to hi (64 bits at most)
 *   .TEXT    one or more remaining words; only as the last token
 * The handler's argv holds the words of the variable tokens in order (each .TEXT word apart). */
struct cmd_element {
	const char *string; /* syntax: keywords, WORD, A.B.C.D, <lo-hi>, .TEXT */
	int (*func)(const struct cmd_element *self, struct vty *vty, int argc, const char *argv[]);
	const char *doc; /* one "\n"-ended help line per token, or "" */
};

/* Defines the handler `funcname` and the command record `cmdname` that refers to it. */
#define DEFCMD(funcname, cmdname, cmdstr, helpstr)                                                 \
	static int funcname(const struct cmd_element *self, struct vty *vty, int argc,             \
	                    const char *argv[]);                                                   \
	struct cmd_element cmdname = {cmdstr, funcname, helpstr};                                  \
	static int funcname([[maybe_unused]] const struct cmd_element *self,                       \
	                    [[maybe_unused]] struct vty *vty, [[maybe_unused]] int argc,           \
	                    [[maybe_unused]] const char *argv[])

/* Registers a node (each id once, below VTY_NODE_MAX); `write` (may be null) prints the node's
 * lines of the running configuration. */
void install_node(struct cmd_node *node, int (*write)(struct vty *vty));
/* Registers a command in an installed node. Panics on a syntax string it cannot parse, and on a
 * command that could match some line exactly as well as one the node has (see vty_execute_line). */
void install_element(int node, struct cmd_element *cmd);
/* Joins argv[shift..argc-1] with single blanks into a new talloc text (no parent) that the caller
 * frees with talloc_free. */
char *argv_concat(const char **argv, int argc, int shift);

/* Result of one line: run, or why not. */
enum cmd_status {
	CMD_STATUS_OK,         /* a handler ran and returned CMD_SUCCESS (or the line was empty) */
	CMD_STATUS_FAILED,     /* a handler ran and returned a warning */
	CMD_STATUS_NO_MATCH,   /* no command of the node or its parents has these words */
	CMD_STATUS_INCOMPLETE, /* the words are the start of a command */
	/* the keywords match but an argument is malformed or out of range */
	CMD_STATUS_BAD_ARGUMENT,
};

/* Splits one line into words at white space and runs it in the vty's node. A line that is blank or
 * whose first word starts with '!' or '#' is a comment and does nothing. Where several commands
 * match, the one that takes the first word in which they differ as a keyword (not as a variable)
 * runs. While no command of the node matches, the vty climbs through the go-parent callback, from
 * configuration nodes up to CONFIG_NODE; if no node has a match, the vty gets back the node and
 * index it started with and the result is the first failure other than no match met on the way. */
enum cmd_status vty_execute_line(struct vty *vty, const char *line);
