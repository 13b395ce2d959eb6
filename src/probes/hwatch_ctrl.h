/* Control-interface probe's records and internal operations, shared with its tests. */
#pragma once

#include <cstddef>
#include <cstdint>
#include "name_index.h"
#include "vorn/linuxlist.h"

struct host_cfg;
struct hwatch_state;
struct simple_ctrl_handle;
struct vorn_ratelimit;
struct vty;

/* One variable of a chain's results. */
struct ctrl_variable_result {
	char *name;  /* under the results */
	char *value; /* under the results; null when it was not read */
};

/* What one chain of a client's GETs found: whether its connection stayed in step (every request
 * got its reply) and, for each variable that the chain was to read, the value read. */
struct ctrl_results {
	bool up;
	size_t count;                      /* variables */
	struct ctrl_variable_result *vars; /* in configuration order, under the results */
};

/* A client's work, apart from its configuration: the connection, the chain of its connect and
 * GETs under way (begun at a cycle's start, driven by the main loop) and what the last chain that
 * ended found. It holds nothing of the client's configuration (the chain reads a copy of the
 * variable names), so that a reload can hand it, chain in flight, over to the new record of a
 * client with the same name, address and port. */
struct ctrl_client_run {
	struct simple_ctrl_handle *conn;    /* open connection under the run, or null */
	struct vorn_ratelimit *error_limit; /* of the peer's error lines, over all connections */
	struct ctrl_results *chain;         /* being found by the chain under way, or null */
	size_t asked;                       /* GETs the chain has started */
	uint64_t chain_cycle;               /* the cycle in which the chain began */
	struct ctrl_results *last;          /* of the last chain that ended, or null */
};

/* One configured peer, under the global state record. */
struct ctrl_client {
	struct llist_head list;         /* in the state's ctrl_clients */
	struct host_cfg *cfg;           /* name, IPv4 address text and port, under the client */
	struct ctrl_client_run *run;    /* under the client */
	struct llist_head vars;         /* struct ctrl_client_get_var, in configuration order */
	struct name_index vars_by_name; /* the same variables by name */
};

/* One variable to read, under its client. */
struct ctrl_client_get_var {
	struct llist_head list;    /* in the client's vars */
	struct ctrl_client *owner; /* the client that reads it */
	char *name;                /* as sent in the GET request, under the variable */
};

/* The client called `name`, or null. */
struct ctrl_client *ctrl_client_find(struct hwatch_state *st, const char *name);
/* New client of `host` and `port` at the tail of ctrl_clients, not connected yet; null when the
 * name is taken. */
struct ctrl_client *ctrl_client_add(struct hwatch_state *st, const char *name, const char *host,
                                    uint16_t port);
/* Unlinks the client and frees it with everything under it (its connection, a chain under way and
 * its variables). */
void ctrl_client_destroy(struct hwatch_state *st, struct ctrl_client *cc);
/* A client's variables have the same shape with the client in the place of the state: the
 * variable called `name` or null; a new one at the tail of the client's vars, null when the name
 * is taken; unlinking and freeing one. */
struct ctrl_client_get_var *ctrl_client_get_var_find(struct ctrl_client *cc, const char *name);
struct ctrl_client_get_var *ctrl_client_get_var_add(struct ctrl_client *cc, const char *name);
void ctrl_client_get_var_destroy(struct ctrl_client *cc, struct ctrl_client_get_var *gv);
/* Writes the running configuration of every client and its variables. */
int config_write_ctrl_client(struct vty *vty);
