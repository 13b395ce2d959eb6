/* The monitor's global state, its shell application information, and its poll cycle: every
 * probe adds its subtree to a fresh report tree, which is printed as indented text on standard
 * output and freed. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <talloc.h>

#include "hostwatch.h"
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

int hwatch_probes_init(void)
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

/* A node with a value is one line and hides its children; one without lists them below it. */
static void print_node(const struct value_node *node, unsigned int indent)
{
	const struct value_node *child;

	printf("%*s", (int)indent, "");
	if (node->value) {
		printf("%s: %s\n", node->name, node->value);
		return;
	}
	puts(node->name);
	llist_for_each_entry(child, &node->children, list)
		print_node(child, indent + 2);
}

void display_update(struct value_node *root)
{
	print_node(root, 0);
}

void hwatch_poll_cycle(bool with_ping)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	hwatch_openvpn_poll(root);
	hwatch_sysinfo_poll(root);
	hwatch_ctrl_poll(root);
	hwatch_rtnl_poll(root);
	if (with_ping)
		hwatch_ping_poll(root);
	hwatch_file_poll(root);
	hwatch_shellcmd_poll(root);

	display_update(root);
	/* A report must reach a pipe, file or journal when it is made, not when a buffer fills. */
	if (fflush(stdout) != 0 && errno == EPIPE) {
		/* SIGPIPE is ignored, so a reader that has gone away (`hostwatch | head`, a journal
		 * stream that closed) would otherwise leave the monitor reporting into nothing. */
		perror("Error writing the report");
		exit(1);
	}
	value_node_del(root);
}
