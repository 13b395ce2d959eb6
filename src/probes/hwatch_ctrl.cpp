/* Control-interface probe: reads configured variables from other daemons' CTRL interfaces once
 * per poll cycle, one report node per client, keeping each client's connection across cycles. */
#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "client.h"
#include "hostwatch.h"
#include "hwatch_ctrl.h"
#include "simple_ctrl.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vorn/ratelimit.h"
#include "vty/command.h"
#include "vty/vty.h"

/* Limit of the connect and of every later wait on a client's connection. */
constexpr uint32_t CTRL_CLIENT_TIMEOUT_MS = 1000;

struct ctrl_client *ctrl_client_find(struct hwatch_state *st, const char *name)
{
	struct ctrl_client *cc;

	llist_for_each_entry(cc, &st->ctrl_clients, list) {
		if (match_config(cc->cfg, name, MATCH_NAME))
			return cc;
	}
	return nullptr;
}

struct ctrl_client *ctrl_client_add(struct hwatch_state *st, const char *name, const char *host,
                                    uint16_t port)
{
	if (ctrl_client_find(st, name))
		return nullptr;
	struct ctrl_client *cc = talloc_zero(st, struct ctrl_client);
	VORN_ASSERT(cc);
	cc->cfg = host_cfg_alloc(cc, name, host, port);
	VORN_ASSERT(cc->cfg && cc->cfg->name && cc->cfg->remote_host);
	char *peer = make_authority(cc, cc->cfg);
	VORN_ASSERT(peer);
	cc->error_limit = vorn_ratelimit_alloc(cc, peer, stderr);
	VORN_ASSERT(cc->error_limit);
	talloc_free(peer);
	INIT_LLIST_HEAD(&cc->vars);
	llist_add_tail(&cc->list, &st->ctrl_clients);
	return cc;
}

void ctrl_client_destroy(struct hwatch_state *, struct ctrl_client *cc)
{
	llist_del(&cc->list);
	talloc_free(cc);
}

struct ctrl_client_get_var *ctrl_client_get_var_find(struct ctrl_client *cc, const char *name)
{
	return static_cast<struct ctrl_client_get_var *>(name_index_find(&cc->vars_by_name, name));
}

struct ctrl_client_get_var *ctrl_client_get_var_add(struct ctrl_client *cc, const char *name)
{
	struct ctrl_client_get_var *gv;

	if (ctrl_client_get_var_find(cc, name))
		return nullptr;
	gv = talloc_zero(cc, struct ctrl_client_get_var);
	VORN_ASSERT(gv);
	gv->owner = cc;
	gv->name = talloc_strdup(gv, name);
	VORN_ASSERT(gv->name);
	llist_add_tail(&gv->list, &cc->vars);
	name_index_add(&cc->vars_by_name, cc, gv->name, gv);
	return gv;
}

void ctrl_client_get_var_destroy(struct ctrl_client *cc, struct ctrl_client_get_var *gv)
{
	name_index_del(&cc->vars_by_name, gv->name);
	llist_del(&gv->list);
	talloc_free(gv);
}

/* One client's share of a poll cycle while it runs: its node and the variable whose GET is
 * under way (null while connecting). */
struct ctrl_client_cycle {
	struct ctrl_client *cc;
	struct value_node *node; /* null when another probe's node has the name */
	struct ctrl_client_get_var *gv;
};

/* Closes the client's connection: after a failure only a new connection is in step again, since
 * a late reply may still come. */
static void ctrl_client_drop(struct ctrl_client *cc)
{
	simple_ctrl_close(cc->conn);
	cc->conn = nullptr;
}

/* Starts the GET of the variable after `gv` (the first when null); false when there is none or
 * its request could not be started, which drops the connection. */
static bool ctrl_client_start_next(struct ctrl_client_cycle *cy, struct ctrl_client_get_var *gv)
{
	struct llist_head *next = gv ? gv->list.next : cy->cc->vars.next;

	if (next == &cy->cc->vars)
		return false;
	cy->gv = llist_entry(next, struct ctrl_client_get_var, list);
	if (simple_ctrl_start_get(cy->cc->conn, cy->gv->name) < 0) {
		ctrl_client_drop(cy->cc);
		return false;
	}
	return true;
}

/* Starts the client's part of the cycle: its node, then a connect or its first GET; false when
 * nothing is under way for it. */
static bool ctrl_client_cycle_start(struct ctrl_client_cycle *cy, struct ctrl_client *cc,
                                    struct value_node *root)
{
	cy->cc = cc;
	cy->node = value_node_add(root, cc->cfg->name, nullptr);
	cy->gv = nullptr;
	if (cc->conn)
		return ctrl_client_start_next(cy, nullptr);
	cc->conn = simple_ctrl_start_open(cc, cc->cfg->remote_host, cc->cfg->remote_port,
	                                  CTRL_CLIENT_TIMEOUT_MS, cc->error_limit);
	return cc->conn != nullptr;
}

/* Hangs the figure that tells whether the variable was read in this cycle. */
static void ctrl_variable_figure(const struct ctrl_client_cycle *cy,
                                 const struct ctrl_client_get_var *gv, bool read)
{
	value_node_figure_labelled(cy->node, METRIC_CTRL_VARIABLE_OK, read ? 1 : 0, gv->name);
}

/* Takes the reply to the GET under way: a value is the variable's leaf, an ERROR fails that
 * variable alone. False when the connection is out of step, which drops it. */
static bool ctrl_client_take_reply(struct ctrl_client_cycle *cy)
{
	char *value;

	switch (simple_ctrl_get_reply(cy->cc->conn, cy->gv->name, &value)) {
	case SIMPLE_CTRL_GET_VALUE:
		if (cy->node)
			value_node_figure_text(value_node_add(cy->node, cy->gv->name, value),
			                       METRIC_CTRL_VALUE);
		free(value);
		ctrl_variable_figure(cy, cy->gv, true);
		return true;
	case SIMPLE_CTRL_GET_ERROR:
		ctrl_variable_figure(cy, cy->gv, false);
		return true;
	case SIMPLE_CTRL_GET_FAILED:
		break;
	}
	ctrl_client_drop(cy->cc);
	return false;
}

/* Goes on after the client's step has ended; false when nothing more is under way for it. */
static bool ctrl_client_cycle_next(struct ctrl_client_cycle *cy)
{
	if (cy->cc->conn->step == SIMPLE_CTRL_FAILED) {
		ctrl_client_drop(cy->cc);
		return false;
	}
	if (cy->gv && !ctrl_client_take_reply(cy))
		return false;
	return ctrl_client_start_next(cy, cy->gv);
}

/* Ends the client's part of the cycle. It is up when its connection is still in step: every
 * request got its reply. After a drop, the variable under way (the first when none was) and
 * those after it were not read. */
static void ctrl_client_cycle_done(const struct ctrl_client_cycle *cy)
{
	const struct ctrl_client *cc = cy->cc;

	value_node_figure(cy->node, METRIC_CTRL_UP, cc->conn ? 1 : 0);
	if (cc->conn)
		return;
	for (const struct llist_head *unread = cy->gv ? &cy->gv->list : cc->vars.next;
	     unread != &cc->vars; unread = unread->next)
		ctrl_variable_figure(cy, llist_entry(unread, struct ctrl_client_get_var, list),
		                     false);
}

/* Runs the clients' cycles side by side: every connect and GET is started at once and all are
 * waited for in one poll, so that a cycle takes about one time-out however many peers fail. */
static void ctrl_clients_run(struct ctrl_client_cycle *cycles, struct simple_ctrl_handle **conns,
                             size_t n)
{
	size_t busy = n;

	while (busy > 0) {
		simple_ctrl_wait(conns, busy);
		for (size_t i = 0; i < busy;) {
			if (simple_ctrl_busy(conns[i]) || ctrl_client_cycle_next(&cycles[i])) {
				conns[i] = cycles[i].cc->conn;
				i++;
				continue;
			}
			/* Done: the last busy client takes its place. */
			ctrl_client_cycle_done(&cycles[i]);
			busy--;
			cycles[i] = cycles[busy];
			conns[i] = conns[busy];
		}
	}
}

int hwatch_ctrl_poll(struct value_node *root)
{
	const size_t n = llist_count(&g_oss->ctrl_clients);
	struct ctrl_client_cycle *cycles = talloc_zero_array(g_oss, struct ctrl_client_cycle, n);
	auto **conns = talloc_zero_array(g_oss, struct simple_ctrl_handle *, n);
	struct ctrl_client *cc;
	size_t busy = 0;

	VORN_ASSERT(n == 0 || (cycles && conns));
	/* The nodes go into the report in list order, before any peer answers. */
	llist_for_each_entry(cc, &g_oss->ctrl_clients, list) {
		if (!ctrl_client_cycle_start(&cycles[busy], cc, root)) {
			ctrl_client_cycle_done(&cycles[busy]);
			continue;
		}
		conns[busy] = cc->conn;
		busy++;
	}
	ctrl_clients_run(cycles, conns, busy);
	talloc_free(cycles);
	talloc_free(conns);
	return 0;
}

static struct cmd_node ctrl_client_node = {
    CTRL_CLIENT_NODE,
    "%s(config-ctrlclient)# ",
    1,
};

static struct cmd_node ctrl_client_getvar_node = {
    CTRL_CLIENT_GETVAR_NODE,
    "%s(config-ctrlclient-getvar)# ",
    1,
};

DEFCMD(cfg_ctrl_client, cfg_ctrl_client_cmd, "ctrl-client NAME A.B.C.D <1-65535>", "")
{
	const char *name = argv[0];
	const char *host = argv[1];
	const auto port = port_of_text(argv[2]);
	struct ctrl_client *cc = ctrl_client_find(g_oss, name);

	if (cc) {
		if (!match_config(cc->cfg, host, MATCH_HOST) || cc->cfg->remote_port != port) {
			vty_out(vty, "Client %s has different IP/port, please remove it first%s",
			        cc->cfg->name, VTY_NEWLINE);
			return CMD_WARNING;
		}
	} else {
		cc = ctrl_client_add(g_oss, name, host, port);
	}
	vty->node = CTRL_CLIENT_NODE;
	vty->index = cc;
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_ctrl_client, cfg_no_ctrl_client_cmd, "no ctrl-client NAME",
       "Negate a command or set its defaults\n")
{
	struct ctrl_client *cc = ctrl_client_find(g_oss, argv[0]);

	if (!cc) {
		vty_out(vty, "Client %s doesn't exist%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	ctrl_client_destroy(g_oss, cc);
	return CMD_SUCCESS;
}

DEFCMD(cfg_ctrlc_get_var, cfg_ctrlc_get_var_cmd, "get-variable NAME", "")
{
	auto *cc = static_cast<struct ctrl_client *>(vty->index);
	const size_t name_len = strlen(argv[0]);
	const size_t name_max = simple_ctrl_get_var_max();

	/* Its request would never fit, so the variable would never be read. */
	if (name_len > name_max) {
		vty_out(vty, "variable name too long (%zu bytes, at most %zu)%s", name_len,
		        name_max, VTY_NEWLINE);
		return CMD_WARNING;
	}
	struct ctrl_client_get_var *ccgv = ctrl_client_get_var_find(cc, argv[0]);

	if (!ccgv)
		ccgv = ctrl_client_get_var_add(cc, argv[0]);

	vty->node = CTRL_CLIENT_GETVAR_NODE;
	vty->index = ccgv;
	return CMD_SUCCESS;
}

DEFCMD(cfg_ctrlc_no_get_var, cfg_ctrlc_no_get_var_cmd, "no get-variable NAME",
       "Negate a command or set its defaults\n")
{
	auto *cc = static_cast<struct ctrl_client *>(vty->index);
	struct ctrl_client_get_var *gv = ctrl_client_get_var_find(cc, argv[0]);

	if (gv)
		ctrl_client_get_var_destroy(cc, gv);
	return CMD_SUCCESS;
}

static void write_one_ctrl_client(struct vty *vty, const struct ctrl_client *cc)
{
	const struct ctrl_client_get_var *gv;

	vty_out(vty, "ctrl-client %s %s %u%s", cc->cfg->name, cc->cfg->remote_host,
	        (unsigned int)cc->cfg->remote_port, VTY_NEWLINE);
	llist_for_each_entry(gv, &cc->vars, list)
		vty_out(vty, " get-variable %s%s", gv->name, VTY_NEWLINE);
}

int config_write_ctrl_client(struct vty *vty)
{
	const struct ctrl_client *cc;

	llist_for_each_entry(cc, &g_oss->ctrl_clients, list)
		write_one_ctrl_client(vty, cc);
	return 0;
}

static void hwatch_ctrl_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_ctrl_client_cmd);
	install_element(CONFIG_NODE, &cfg_no_ctrl_client_cmd);
	install_node(&ctrl_client_node, config_write_ctrl_client);
	install_element(CTRL_CLIENT_NODE, &cfg_ctrlc_get_var_cmd);
	install_element(CTRL_CLIENT_NODE, &cfg_ctrlc_no_get_var_cmd);
	install_node(&ctrl_client_getvar_node, nullptr);
}

int hwatch_ctrl_init(void)
{
	hwatch_ctrl_vty_init();
	return 0;
}

void hwatch_ctrl_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->ctrl_clients, ctrl_client_destroy);
}

int hwatch_ctrl_go_parent(struct vty *vty)
{
	switch (vty->node) {
	case CTRL_CLIENT_NODE:
		vty->node = CONFIG_NODE;
		vty->index = nullptr;
		break;
	case CTRL_CLIENT_GETVAR_NODE:
		vty->node = CTRL_CLIENT_NODE;
		vty->index = static_cast<struct ctrl_client_get_var *>(vty->index)->owner;
		break;
	default:
		break;
	}
	return vty->node;
}
