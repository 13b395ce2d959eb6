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
	struct llist_head list;             /* in g_oss->ctrl_clients */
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
/* New client at the tail of ctrl_clients; null when the name is taken. */
struct ctrl_client *ctrl_client_create(struct hwatch_state *st, const char *name, const char *host,
                                       uint16_t port);
/* Unlinks the client and frees it with everything under it. */
void ctrl_client_destroy(struct ctrl_client *cc);
/* The client's variable called `name`, appended when it has none. */
struct ctrl_client_get_var *ctrl_client_get_var_find_or_create(struct ctrl_client *cc,
                                                               const char *name);
/* Unlinks the variable from its client and frees it. */
void ctrl_client_get_var_destroy(struct ctrl_client_get_var *gv);
/* Writes the running configuration of every client and its variables. */
int config_write_ctrl_client(struct vty *vty);
