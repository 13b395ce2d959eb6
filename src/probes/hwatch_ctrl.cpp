/* Control-interface probe: reads configured variables from other daemons' CTRL interfaces, one
 * report node per client, keeping each client's connection across cycles. At a cycle's start each
 * client that is not still busy begins its chain (a connect if needed, then one GET after the
 * other), which the main loop drives beside everything else; the report shows what each client's
 * last finished chain found. */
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
	cc->run = talloc_zero(cc, struct ctrl_client_run);
	VORN_ASSERT(cc->run);
	cc->run->error_limit = vorn_ratelimit_alloc(cc->run, peer, stderr);
	VORN_ASSERT(cc->run->error_limit);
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

/* Closes the client's connection: after a failure only a new connection is in step again, since
 * a late reply may still come. */
static void ctrl_run_drop(struct ctrl_client_run *run)
{
	simple_ctrl_close(run->conn);
	run->conn = nullptr;
}

/* Ends the chain: what it found becomes the client's last results. It is up when its connection is
 * still in step; after a drop, the variable under way (the first when none was) and those after it
 * were not read. */
static void ctrl_chain_end(struct ctrl_client_run *run)
{
	run->chain->up = run->conn != nullptr;
	talloc_free(run->last);
	run->last = run->chain;
	run->chain = nullptr;
	hwatch_cycle_progress();
}

/* Starts the GET of the next variable, or ends the chain when there is none or its request could
 * not be started (which drops the connection). */
static void ctrl_chain_ask_next(struct ctrl_client_run *run)
{
	if (run->asked == run->chain->count) {
		ctrl_chain_end(run);
		return;
	}
	if (simple_ctrl_start_get(run->conn, run->chain->vars[run->asked].name) < 0) {
		ctrl_run_drop(run);
		ctrl_chain_end(run);
		return;
	}
	run->asked++;
}

/* Takes the reply to the GET under way: a value is kept, an ERROR fails that variable alone.
 * False when the connection is out of step, which drops it. */
static bool ctrl_chain_take_reply(struct ctrl_client_run *run)
{
	struct ctrl_variable_result *var = &run->chain->vars[run->asked - 1];
	char *value;

	switch (simple_ctrl_get_reply(run->conn, var->name, &value)) {
	case SIMPLE_CTRL_GET_VALUE:
		var->value = talloc_strdup(run->chain, value);
		VORN_ASSERT(var->value);
		free(value);
		return true;
	case SIMPLE_CTRL_GET_ERROR:
		return true;
	case SIMPLE_CTRL_GET_FAILED:
		break;
	}
	ctrl_run_drop(run);
	return false;
}

/* The connect or GET under way has ended (called from the main loop). */
static void ctrl_chain_step_ended(void *data)
{
	auto *run = static_cast<struct ctrl_client_run *>(data);

	if (run->conn->step == SIMPLE_CTRL_FAILED) {
		ctrl_run_drop(run);
		ctrl_chain_end(run);
		return;
	}
	if (run->asked > 0 && !ctrl_chain_take_reply(run)) {
		ctrl_chain_end(run);
		return;
	}
	ctrl_chain_ask_next(run);
}

/* Results to fill for each of the client's variables now, none read yet. */
static struct ctrl_results *ctrl_results_alloc(struct ctrl_client *cc)
{
	struct ctrl_results *results = talloc_zero(cc->run, struct ctrl_results);
	const struct ctrl_client_get_var *gv;
	size_t i = 0;

	VORN_ASSERT(results);
	results->count = llist_count(&cc->vars);
	results->vars = talloc_zero_array(results, struct ctrl_variable_result, results->count);
	VORN_ASSERT(results->count == 0 || results->vars);
	llist_for_each_entry(gv, &cc->vars, list) {
		results->vars[i].name = talloc_strdup(results, gv->name);
		VORN_ASSERT(results->vars[i].name);
		i++;
	}
	return results;
}

/* Begins the client's chain of `cycle`: its first GET on the open connection, or a connect. */
static void ctrl_chain_start(struct ctrl_client *cc, uint64_t cycle)
{
	struct ctrl_client_run *run = cc->run;

	run->chain = ctrl_results_alloc(cc);
	run->chain_cycle = cycle;
	run->asked = 0;
	if (run->conn) {
		ctrl_chain_ask_next(run);
		return;
	}
	run->conn = simple_ctrl_start_open(run, cc->cfg->remote_host, cc->cfg->remote_port,
	                                   CTRL_CLIENT_TIMEOUT_MS, run->error_limit,
	                                   ctrl_chain_step_ended, run);
	if (!run->conn)
		ctrl_chain_end(run);
}

void hwatch_ctrl_start(uint64_t cycle)
{
	struct ctrl_client *cc;

	/* A client whose chain of an earlier cycle still runs is not started again. */
	llist_for_each_entry(cc, &g_oss->ctrl_clients, list) {
		if (!cc->run->chain)
			ctrl_chain_start(cc, cycle);
	}
}

bool hwatch_ctrl_busy(uint64_t cycle)
{
	const struct ctrl_client *cc;

	llist_for_each_entry(cc, &g_oss->ctrl_clients, list) {
		if (cc->run->chain && cc->run->chain_cycle == cycle)
			return true;
	}
	return false;
}

/* Hangs what a chain found under the client's node: ctrl_up, a variable_ok per variable and a leaf
 * per value read. */
static void ctrl_results_show(struct value_node *node, const struct ctrl_results *results)
{
	value_node_figure(node, METRIC_CTRL_UP, results->up ? 1 : 0);
	for (size_t i = 0; i < results->count; i++)
		value_node_figure_labelled(node, METRIC_CTRL_VARIABLE_OK,
		                           results->vars[i].value ? 1 : 0, results->vars[i].name);
	if (!node)
		return;
	for (size_t i = 0; i < results->count; i++) {
		const struct ctrl_variable_result *var = &results->vars[i];
		if (var->value)
			value_node_figure_text(value_node_add(node, var->name, var->value),
			                       METRIC_CTRL_VALUE);
	}
}

int hwatch_ctrl_poll(struct value_node *root)
{
	const struct ctrl_client *cc;
	int late = 0;

	llist_for_each_entry(cc, &g_oss->ctrl_clients, list) {
		const struct ctrl_results *last = cc->run->last;
		struct value_node *node =
		    value_node_add(root, cc->cfg->name, last ? nullptr : "<PENDING>");

		/* A chain that still runs will give newer results. */
		if (cc->run->chain) {
			value_node_mark_late(node);
			late++;
		}
		if (last)
			ctrl_results_show(node, last);
		value_node_figure_labelled(node, METRIC_LOG_MESSAGES,
		                           (double)cc->run->error_limit->lines,
		                           cc->run->error_limit->source);
	}
	return late;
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

void hwatch_ctrl_carry(struct hwatch_state *running, struct hwatch_state *fresh)
{
	struct ctrl_client *cc;

	/* A client with the same name, address and port keeps its run: its connection, a chain in
	 * flight and its last results. The fresh record's unused run goes with the running record,
	 * whose reset closes what the clients that do not stay had open. */
	llist_for_each_entry(cc, &fresh->ctrl_clients, list) {
		struct ctrl_client *kept = ctrl_client_find(running, cc->cfg->name);

		if (!kept || !match_config(kept->cfg, cc->cfg->remote_host, MATCH_HOST) ||
		    kept->cfg->remote_port != cc->cfg->remote_port)
			continue;
		struct ctrl_client_run *unused = cc->run;
		cc->run = talloc_steal(cc, kept->run);
		kept->run = talloc_steal(kept, unused);
	}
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
