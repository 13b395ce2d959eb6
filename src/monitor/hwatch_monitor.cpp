/* The monitor itself: its global state, its shell application information, its start (shared by
 * the program, the soak and the fuzz targets), the order of its probes and its poll cycle: every
 * probe adds its subtree to a fresh report tree, which is written as the report (and the metrics
 * file) and freed. */
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <talloc.h>

#include "hostwatch.h"
#include "report_sink.h"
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

/* Every probe's init in the monitor's order, which decides the order of each shell node's
 * commands; the ping probe's result. */
static int hwatch_probes_init(void)
{
	int ping_init;

	hwatch_sysinfo_init();
	hwatch_shellcmd_init();
	hwatch_ctrl_init();
	hwatch_openvpn_init();
	hwatch_rtnl_init();
	ping_init = hwatch_ping_init();
	hwatch_file_init();
	return ping_init;
}

void hwatch_state_alloc(void)
{
	g_oss = talloc_zero(nullptr, struct hwatch_state);
	VORN_ASSERT(g_oss);
	INIT_LLIST_HEAD(&g_oss->shellcmds);
	INIT_LLIST_HEAD(&g_oss->ctrl_clients);
	INIT_LLIST_HEAD(&g_oss->openvpn_clients);
	INIT_LLIST_HEAD(&g_oss->netdevs);
	INIT_LLIST_HEAD(&g_oss->files);
}

/* When the monitor started, on the real-time clock. */
static struct timespec started;

int hwatch_monitor_start(void)
{
	clock_gettime(CLOCK_REALTIME, &started);
	hwatch_state_alloc();
	vty_init(&vty_info);
	return hwatch_probes_init();
}

/* A time of the real-time clock in seconds, to the millisecond. */
static double realtime_seconds(const struct timespec *t)
{
	return (double)t->tv_sec + (double)(t->tv_nsec / 1000000) / 1000.0;
}

static double seconds_between(const struct timespec *from, const struct timespec *to)
{
	return (double)(to->tv_sec - from->tv_sec) + (double)(to->tv_nsec - from->tv_nsec) / 1e9;
}

int hwatch_poll_cycle(bool with_ping)
{
	struct timespec began, mono_began, mono_done;
	struct value_node *root;
	int rc;

	clock_gettime(CLOCK_REALTIME, &began);
	clock_gettime(CLOCK_MONOTONIC, &mono_began);
	root = value_node_add(nullptr, "root", nullptr);

	hwatch_openvpn_poll(root);
	hwatch_sysinfo_poll(root);
	hwatch_ctrl_poll(root);
	hwatch_rtnl_poll(root);
	if (with_ping)
		hwatch_ping_poll(root);
	hwatch_file_poll(root);
	hwatch_shellcmd_poll(root);
	clock_gettime(CLOCK_MONOTONIC, &mono_done);
	value_node_figure(root, METRIC_REPORT_TIMESTAMP, realtime_seconds(&began));
	value_node_figure(root, METRIC_REPORT_DURATION, seconds_between(&mono_began, &mono_done));
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, HOSTWATCH_VERSION);
	value_node_figure(root, METRIC_START_TIME, realtime_seconds(&started));

	rc = hwatch_output_report(root, &began);
	/* A monitor whose reader has gone away is to end: nothing more is written. */
	if (rc != EPIPE) {
		const int metrics_rc = hwatch_metrics_write(root);
		if (rc == 0)
			rc = metrics_rc;
	}
	value_node_del(root);
	return rc;
}
