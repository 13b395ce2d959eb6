/* The monitor (src/hwatch_monitor.cpp): its global state, shell node ids, start and poll cycle, and
 * the probes' entry points. */
#pragma once

#include "name_index.h"
#include "vorn/linuxlist.h"

struct value_node;
struct vty;
struct vty_app_info;
struct rtnl_client_state;
struct ping_state;

/* Everything the probes configure, under one talloc context that lives as long as the process. */
struct hwatch_state {
	struct rtnl_client_state *rtnl;    /* netlink client, made on first need */
	struct llist_head shellcmds;       /* struct hwatch_shellcmd */
	struct llist_head ctrl_clients;    /* struct ctrl_client */
	struct llist_head openvpn_clients; /* struct openvpn_client */
	struct llist_head netdevs;         /* struct netdev */
	struct llist_head files;           /* struct hwatch_file */
	struct ping_state *pings;          /* ping probe state, made at init */
	/* The records of shellcmds, netdevs and files by name, so that a configuration of many
	 * lines is read in linear time. */
	struct name_index shellcmds_by_name, netdevs_by_name, files_by_name;
	bool check_only;      /* -t: the configuration is read, but no peer is touched */
	bool name_unresolved; /* a configured name could not be resolved */
};

extern struct hwatch_state *g_oss;

/* The monitor's own shell nodes. */
enum hwatch_node_type {
	CTRL_CLIENT_NODE = 36,
	CTRL_CLIENT_GETVAR_NODE = 37,
	NETDEV_NODE = 38,
	PING_NODE = 40,
	SHELLCMD_NODE = 41,
};

/* Each probe: init registers its shell commands (before the configuration is read); poll adds
 * the probe's subtree under the cycle's root. A probe's record constructor returns null only when
 * the name is taken: a failed allocation of the record or its texts ends the process
 * (VORN_ASSERT), and each record has a destroy function that unlinks and frees it. */
int hwatch_sysinfo_init(void);
int hwatch_sysinfo_poll(struct value_node *root);
int hwatch_file_init(void);
int hwatch_file_poll(struct value_node *root);
int hwatch_shellcmd_init(void);
int hwatch_shellcmd_poll(struct value_node *root);
int hwatch_rtnl_init(void);
int hwatch_rtnl_poll(struct value_node *root);
int hwatch_ping_init(void);
int hwatch_ping_poll(struct value_node *root);
int hwatch_openvpn_init(void);
int hwatch_openvpn_poll(struct value_node *root);
int hwatch_ctrl_init(void);
int hwatch_ctrl_poll(struct value_node *root);
/* Parent of the control-interface probe's nodes, for the shell's go-parent callback. */
int hwatch_ctrl_go_parent(struct vty *vty);

/* The application information handed to vty_init: name, version, legal notice and the
 * go-parent and is-config-node callbacks of the monitor's shell nodes. */
extern const struct vty_app_info vty_info;

/* Makes g_oss: the zeroed state record at the top of the talloc hierarchy, its lists empty. */
void hwatch_state_alloc(void);
/* The start of the monitor, the soak and the fuzz targets: makes g_oss, sets up the shell with
 * vty_info and runs every probe's init in the monitor's order (which decides the order of each
 * shell node's commands). Returns the ping probe's result: the ping poll runs only when it is 0. */
int hwatch_monitor_start(void);
/* One poll cycle: builds the report tree (ping only `with_ping`), writes the report in the
 * configured format and the metrics file (when there is one) and frees the tree. Returns 0, or
 * the error of the first write that failed (already reported); EPIPE when the reader of the
 * report has gone away, and the metrics file is then not written. */
int hwatch_poll_cycle(bool with_ping);
