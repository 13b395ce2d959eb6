/* The monitor itself: its global state, its shell application information, its table of probes,
 * its start (shared by the program, the soak and the fuzz targets) and its poll cycle: every probe
 * adds its subtree to a fresh report tree, which is written as the report (and the metrics file)
 * and freed. */
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <string>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_settings.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/vty.h"

struct hwatch_state *g_oss;

static int hwatch_go_parent(struct vty *vty)
{
	switch (vty->node) {
	case CTRL_CLIENT_NODE:
	case CTRL_CLIENT_GETVAR_NODE:
		return hwatch_ctrl_go_parent(vty);
	default:
		return vty->node;
	}
}

static int hwatch_is_config_node(struct vty *, int)
{
	return 1;
}

const struct vty_app_info vty_info = {
    "hwatch",
    HOSTWATCH_VERSION,
    "Copyright (C) 2026 the hostwatch developers\r\n"
    "License GPLv2+: GNU GPL version 2 or later <https://www.gnu.org/licenses/gpl-2.0.html>\r\n"
    "This is free software: you are free to change and redistribute it.\r\n"
    "There is NO WARRANTY, to the extent permitted by law.\r\n",
    nullptr,
    hwatch_go_parent,
    hwatch_is_config_node,
};

/* One probe of the monitor (see hostwatch.h for what each function does). */
struct hwatch_probe {
	const char *name;
	int (*init)(void);
	/* Null for a probe that waits for nothing (its poll reads what it reports). */
	void (*start)(uint64_t cycle);
	bool (*busy)(uint64_t cycle);
	int (*poll)(struct value_node *root);
	void (*reset)(struct hwatch_state *st);
	/* Null for a probe whose records hold nothing but their configuration. */
	void (*carry)(struct hwatch_state *running, struct hwatch_state *fresh);
	/* The place of its init among the others': the inits decide the order of the commands of
	 * each shell node, the configuration node's being shared by every probe. */
	size_t init_rank;
};

/* Every probe, in the report's order: a cycle polls them top to bottom. A new probe adds its row
 * and takes the next init rank. */
static constexpr struct hwatch_probe hwatch_probes[] = {
    {"openvpn", hwatch_openvpn_init, nullptr, nullptr, hwatch_openvpn_poll, hwatch_openvpn_reset,
     hwatch_openvpn_carry, 3},
    {"sysinfo", hwatch_sysinfo_init, nullptr, nullptr, hwatch_sysinfo_poll, hwatch_sysinfo_reset,
     nullptr, 0},
    {"ctrl", hwatch_ctrl_init, hwatch_ctrl_start, hwatch_ctrl_busy, hwatch_ctrl_poll,
     hwatch_ctrl_reset, hwatch_ctrl_carry, 2},
    {"rtnl", hwatch_rtnl_init, nullptr, nullptr, hwatch_rtnl_poll, hwatch_rtnl_reset, nullptr, 4},
    {"ping", hwatch_ping_init, hwatch_ping_start, nullptr, hwatch_ping_poll, hwatch_ping_reset,
     hwatch_ping_carry, 5},
    {"file", hwatch_file_init, nullptr, nullptr, hwatch_file_poll, hwatch_file_reset, nullptr, 6},
    {"shellcmd", hwatch_shellcmd_init, hwatch_shellcmd_start, hwatch_shellcmd_busy,
     hwatch_shellcmd_poll, hwatch_shellcmd_reset, hwatch_shellcmd_carry, 1},
};
static constexpr size_t HWATCH_PROBE_COUNT = std::size(hwatch_probes);

/* The row whose init comes at `rank`, or HWATCH_PROBE_COUNT when there is none. */
static constexpr size_t probe_of_init_rank(size_t rank)
{
	for (size_t i = 0; i < HWATCH_PROBE_COUNT; i++) {
		if (hwatch_probes[i].init_rank == rank)
			return i;
	}
	return HWATCH_PROBE_COUNT;
}

/* Each rank names exactly one row: with as many ranks as rows, each rank below the count must be
 * found. */
static constexpr bool init_ranks_are_an_order(void)
{
	for (size_t rank = 0; rank < HWATCH_PROBE_COUNT; rank++) {
		if (probe_of_init_rank(rank) == HWATCH_PROBE_COUNT)
			return false;
	}
	return true;
}
static_assert(init_ranks_are_an_order(), "the init ranks are 0 to the number of probes - 1");

/* What each probe's init returned: only those that returned 0 are polled. */
static int probe_init_results[HWATCH_PROBE_COUNT];

struct hwatch_state *hwatch_state_new(void)
{
	struct hwatch_state *st = talloc_zero(nullptr, struct hwatch_state);

	VORN_ASSERT(st);
	INIT_LLIST_HEAD(&st->shellcmds);
	INIT_LLIST_HEAD(&st->ctrl_clients);
	INIT_LLIST_HEAD(&st->openvpn_clients);
	INIT_LLIST_HEAD(&st->netdevs);
	INIT_LLIST_HEAD(&st->files);
	/* On the empty state the resets only set the defaults. */
	hwatch_probes_reset(st);
	return st;
}

void hwatch_state_alloc(void)
{
	g_oss = hwatch_state_new();
}

void hwatch_probes_carry(struct hwatch_state *running, struct hwatch_state *fresh)
{
	for (const struct hwatch_probe &probe : hwatch_probes) {
		if (probe.carry)
			probe.carry(running, fresh);
	}
}

void hwatch_probes_reset(struct hwatch_state *st)
{
	for (const struct hwatch_probe &probe : hwatch_probes)
		probe.reset(st);
	hwatch_settings_reset(st);
}

/* When the monitor started, on the real-time clock. */
static struct timespec started;

int hwatch_monitor_start(const char **failed_probe)
{
	int first_failure = 0;

	clock_gettime(CLOCK_REALTIME, &started);
	hwatch_state_alloc();
	vty_init(&vty_info);
	for (size_t rank = 0; rank < HWATCH_PROBE_COUNT; rank++) {
		const size_t i = probe_of_init_rank(rank);

		probe_init_results[i] = hwatch_probes[i].init();
		if (probe_init_results[i] != 0 && first_failure == 0) {
			first_failure = probe_init_results[i];
			if (failed_probe)
				*failed_probe = hwatch_probes[i].name;
		}
	}
	hwatch_cycle_init();
	hwatch_settings_init();
	return first_failure;
}

/* A time of the real-time clock in seconds, to the millisecond. */
static double realtime_seconds(const struct timespec *t)
{
	return (double)t->tv_sec + (double)(t->tv_nsec / 1000000) / 1000.0;
}

void hwatch_probes_start(uint64_t cycle)
{
	for (size_t i = 0; i < HWATCH_PROBE_COUNT; i++) {
		if (probe_init_results[i] == 0 && hwatch_probes[i].start)
			hwatch_probes[i].start(cycle);
	}
}

bool hwatch_probes_busy(uint64_t cycle)
{
	for (size_t i = 0; i < HWATCH_PROBE_COUNT; i++) {
		if (probe_init_results[i] == 0 && hwatch_probes[i].busy &&
		    hwatch_probes[i].busy(cycle))
			return true;
	}
	return false;
}

/* Items that each probe that waits has shown late, over the life of the process. */
static unsigned long long late_totals[HWATCH_PROBE_COUNT];

void hwatch_probes_poll(struct value_node *root)
{
	for (size_t i = 0; i < HWATCH_PROBE_COUNT; i++) {
		if (probe_init_results[i] != 0)
			continue;
		const int late = hwatch_probes[i].poll(root);
		if (!hwatch_probes[i].start)
			continue;
		if (late > 0)
			late_totals[i] += (unsigned int)late;
		value_node_figure_labelled(root, METRIC_PROBE_LATE, (double)late_totals[i],
		                           hwatch_probes[i].name);
	}
}

void hwatch_monitor_figures(struct value_node *root, const struct timespec *began,
                            double duration_s)
{
	value_node_figure(root, METRIC_REPORT_TIMESTAMP, realtime_seconds(began));
	value_node_figure(root, METRIC_REPORT_DURATION, duration_s);
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, HOSTWATCH_VERSION);
	value_node_figure(root, METRIC_START_TIME, realtime_seconds(&started));
}
