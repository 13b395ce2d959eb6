/* Control-interface probe's records and internal operations, shared with its tests. */
#pragma once

#include <cstdint>
#include "name_index.h"
#include "vorn/linuxlist.h"

struct host_cfg;
struct hwatch_state;
struct simple_ctrl_handle;
struct vorn_ratelimit;
struct vty;

/* One configured peer, under the global state record. */
struct ctrl_client {
	struct llist_head list;             /* in the state's ctrl_clients */
	struct host_cfg *cfg;               /* name, IPv4 address text and port, under the client */
	struct simple_ctrl_handle *conn;    /* open connection under the client, or null */
	struct llist_head vars;             /* struct ctrl_client_get_var, in configuration order */
	struct vorn_ratelimit *error_limit; /* of the peer's error lines, over all connections */
	struct name_index vars_by_name;     /* the same variables by name */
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
/* Unlinks the client and frees it with everything under it (its connection and variables). */
void ctrl_client_destroy(struct hwatch_state *st, struct ctrl_client *cc);
/* A client's variables have the same shape with the client in the place of the state: the
 * variable called `name` or null; a new one at the tail of the client's vars, null when the name
 * is taken; unlinking and freeing one. */
struct ctrl_client_get_var *ctrl_client_get_var_find(struct ctrl_client *cc, const char *name);
struct ctrl_client_get_var *ctrl_client_get_var_add(struct ctrl_client *cc, const char *name);
void ctrl_client_get_var_destroy(struct ctrl_client *cc, struct ctrl_client_get_var *gv);
/* Writes the running configuration of every client and its variables. */
int config_write_ctrl_client(struct vty *vty);
