/* The monitor (src/monitor/hwatch_monitor.cpp): its global state, shell node ids, start and poll
 * cycle, and the probes' entry points. */
#pragma once

#include <cstdint>
#include <ctime>

#include "name_index.h"
#include "vorn/linuxlist.h"

struct metric_constant_label;
struct value_node;
struct vty;
struct vty_app_info;
struct rtnl_client_state;
struct ping_state;
struct sysinfo_sources;

/* Everything the probes configure, under one talloc context that lives as long as the process:
 * their records and settings, which each probe's reset destroys and sets back to the defaults.
 * The netlink client, the system information sources and the ping probe's state are talloc roots
 * of their own. */
struct hwatch_state {
	struct rtnl_client_state *rtnl;    /* netlink client, made on first need */
	struct sysinfo_sources *sysinfo;   /* open meminfo file and last boot time, on first need */
	struct llist_head shellcmds;       /* struct hwatch_shellcmd */
	struct llist_head ctrl_clients;    /* struct ctrl_client */
	struct llist_head openvpn_clients; /* struct openvpn_client */
	struct llist_head netdevs;         /* struct netdev */
	struct llist_head files;           /* struct hwatch_file */
	/* Ping probe state, made at init and carried at a reload; in a state read for a reload,
	 * the list of its hosts (see hwatch_ping.h). */
	struct ping_state *pings;
	/* The records of shellcmds, netdevs and files by name, so that a configuration of many
	 * lines is read in linear time. */
	struct name_index shellcmds_by_name, netdevs_by_name, files_by_name;
	bool sysinfo_enabled;            /* "sysinfo" (the default) or "no sysinfo" */
	unsigned int shellcmd_timeout_s; /* "shellcmd-timeout" */
	unsigned int interval_s;         /* "interval": seconds from one report slot to the next */
	bool check_only;                 /* -t: the configuration is read, but no peer is touched */
	/* Read for a reload: records are made, but nothing is started (no connection, look-up or
	 * command); what stays keeps the running state's, and the carry starts what is new. */
	bool loading;
	bool name_unresolved; /* a configured name could not be resolved */
	/* "metrics-text-values" (the default) or "no metrics-text-values" */
	bool metrics_text_values;
	/* "metrics-label NAME VALUE" lines, in their order: a talloc array under the state. */
	struct metric_constant_label *metrics_labels;
	unsigned int metrics_label_count;
};

extern struct hwatch_state *g_oss;

/* The monitor's own shell nodes. */
enum hwatch_node_type {
	CTRL_CLIENT_NODE = 36,
	CTRL_CLIENT_GETVAR_NODE = 37,
	NETDEV_NODE = 38,
	PING_NODE = 40,
	SETTINGS_NODE = 43,
};

/* Seconds between report slots when the configuration sets no "interval". */
constexpr unsigned int HWATCH_INTERVAL_DEFAULT_S = 1;

/* Each probe, one row of the monitor's probe table: init registers its shell commands (before
 * the configuration is read); poll adds the probe's subtree under the cycle's root; reset
 * destroys every record of the probe in `st` and sets its settings back to their defaults. A probe
 * that waits for something (a peer, a command) also has start, which begins the work of a cycle
 * beside the main loop, and busy, true while work begun in a given cycle still runs; its poll
 * shows what its last finished work found and returns how many of its items it showed late
 * (their work still running), and it calls hwatch_cycle_progress when some work ends. A probe
 * whose records hold more than their configuration (counters, connections, runs) has carry, which
 * at a reload hands that state from each running record to its unchanged twin in the state read;
 * the others' records are simply made anew, and what they keep for the process (the netlink
 * client, the open meminfo file) goes with the old state's reset and is made again on need.
 *
 * A probe's records have one shape: RECORD_find(st, key) gives the record or null,
 * RECORD_add(st, key, ...) appends a new one and returns null only when the key is taken (a
 * failed allocation of the record or its texts ends the process with VORN_ASSERT), and
 * RECORD_destroy(st, record) unlinks it and frees it with everything under it. */
int hwatch_sysinfo_init(void);
int hwatch_sysinfo_poll(struct value_node *root);
void hwatch_sysinfo_reset(struct hwatch_state *st);
int hwatch_file_init(void);
int hwatch_file_poll(struct value_node *root);
void hwatch_file_reset(struct hwatch_state *st);
int hwatch_shellcmd_init(void);
void hwatch_shellcmd_start(uint64_t cycle);
bool hwatch_shellcmd_busy(uint64_t cycle);
int hwatch_shellcmd_poll(struct value_node *root);
void hwatch_shellcmd_reset(struct hwatch_state *st);
void hwatch_shellcmd_carry(struct hwatch_state *running, struct hwatch_state *fresh);
int hwatch_rtnl_init(void);
int hwatch_rtnl_poll(struct value_node *root);
void hwatch_rtnl_reset(struct hwatch_state *st);
int hwatch_ping_init(void);
void hwatch_ping_start(uint64_t cycle);
int hwatch_ping_poll(struct value_node *root);
void hwatch_ping_reset(struct hwatch_state *st);
void hwatch_ping_carry(struct hwatch_state *running, struct hwatch_state *fresh);
int hwatch_openvpn_init(void);
int hwatch_openvpn_poll(struct value_node *root);
void hwatch_openvpn_reset(struct hwatch_state *st);
void hwatch_openvpn_carry(struct hwatch_state *running, struct hwatch_state *fresh);
int hwatch_ctrl_init(void);
void hwatch_ctrl_start(uint64_t cycle);
bool hwatch_ctrl_busy(uint64_t cycle);
int hwatch_ctrl_poll(struct value_node *root);
void hwatch_ctrl_reset(struct hwatch_state *st);
void hwatch_ctrl_carry(struct hwatch_state *running, struct hwatch_state *fresh);
/* Parent of the control-interface probe's nodes, for the shell's go-parent callback. */
int hwatch_ctrl_go_parent(struct vty *vty);

/* The application information handed to vty_init: name, version, legal notice and the
 * go-parent and is-config-node callbacks of the monitor's shell nodes. */
extern const struct vty_app_info vty_info;

/* Destroys every record of `head` with the probe's destroy function, oldest first. */
template <typename T>
void hwatch_destroy_all(struct hwatch_state *st, struct llist_head *head,
                        void (*destroy)(struct hwatch_state *, T *))
{
	while (!llist_empty(head))
		destroy(st, llist_entry(head->next, T, list));
}

/* A new state record at the top of the talloc hierarchy, its lists empty and every setting at its
 * default; hwatch_state_alloc makes g_oss one. */
struct hwatch_state *hwatch_state_new(void);
void hwatch_state_alloc(void);
/* At a reload, every probe's carry (in the table's order) moves what the items of `running` that
 * stay in `fresh` have (counters, connections, runs in flight) to their twins of `fresh` and
 * starts the new ones; `running` is then reset and freed with what is left in it. */
void hwatch_probes_carry(struct hwatch_state *running, struct hwatch_state *fresh);
/* Every probe's reset on `st`, in the table's order, then the metrics settings': no record is left,
 * every setting is back at its default, and what a probe's init made for the process stays (see
 * each reset). */
void hwatch_probes_reset(struct hwatch_state *st);
/* The start of the monitor, the soak and the fuzz targets: makes g_oss, sets up the shell with
 * vty_info and runs every probe's init in the table's init order (which decides the order of each
 * shell node's commands), then installs the metrics settings' commands. A probe whose init fails is
 * never polled. Returns 0 when every init returned 0; else the first failed init's result, and
 * `failed_probe` (when not null) gets that probe's name. */
int hwatch_monitor_start(const char **failed_probe);
/* The start of a cycle's work (every probe that waits), whether work begun in `cycle` still runs,
 * and the report tree's probe nodes: every probe whose init succeeded adds its subtree, in the
 * table's order. */
void hwatch_probes_start(uint64_t cycle);
bool hwatch_probes_busy(uint64_t cycle);
void hwatch_probes_poll(struct value_node *root);
/* Hangs the report's own figures on the root: when its cycle began (real-time clock), how long
 * it took, the build and the monitor's start. */
void hwatch_monitor_figures(struct value_node *root, const struct timespec *began,
                            double duration_s);

/* The cycles (src/monitor/hwatch_cycle.cpp). Init sets up their timers. */
void hwatch_cycle_init(void);
/* For the probes that wait: the cycle under way (1 for the first), whether its report's deadline
 * has passed, and the deadline itself (monotonic clock). */
uint64_t hwatch_cycle_number(void);
bool hwatch_cycle_past_deadline(void);
const struct timespec *hwatch_cycle_deadline(void);
/* Some work of a probe has ended: the report is written once none begun in its cycle runs. */
void hwatch_cycle_progress(void);
/* The reload (src/monitor/hwatch_reload.cpp). Read executes `file` into a fresh state while the
 * running one goes on: false after the start's messages and "Reloading FILE failed; the running
 * configuration stays"; true when the fresh state waits to replace the running one, which apply
 * does (the cycle calls it at a slot's start), telling "Reloaded FILE". The figures are the
 * reloads' counts and the time of the last success. */
bool hwatch_reload_read(const char *file);
bool hwatch_reload_pending(void);
void hwatch_reload_apply(void);
void hwatch_reload_figures(struct value_node *root);
/* Runs the cycles from the main loop, one slot every interval from now on the monotonic clock.
 * After each report, `reported` gets its result (0, or the error of the first write that failed,
 * already told: EPIPE when the reader of the report has gone away) and whether it was written
 * before the next slot. With `once`, a single cycle runs, whose report waits for every probe. */
void hwatch_schedule_start(bool once, void (*reported)(int rc, bool on_time));
/* One whole cycle at once (the soak): every probe's work, waited for in the main loop without a
 * deadline, then the report; its result as `reported` gets it. */
int hwatch_poll_cycle(void);
