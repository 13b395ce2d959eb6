/* Reloading the configuration without a restart: the file is read again into a fresh state beside
 * the running one, which goes on meanwhile. A file that fails keeps the running configuration; a
 * good one replaces it at the start of the next slot, where the items that stay (same kind, name
 * and parameters) keep their state: counters, connections and runs in flight move over, removed
 * items are freed and new ones start. */
#include <cstdio>
#include <ctime>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_journal.h"
#include "value_node.h"
#include "vty/vty.h"

static struct {
	struct hwatch_state *pending; /* read and good: the running state at the next slot */
	const char *pending_file;     /* the file it was read from */
	unsigned long long successes, failures;
	struct timespec last_success; /* real-time clock; tv_sec 0 before the first */
} reload;

static void state_free(struct hwatch_state *st)
{
	hwatch_probes_reset(st);
	talloc_free(st);
}

bool hwatch_reload_read(const char *file)
{
	struct hwatch_state *running = g_oss;
	struct hwatch_state *fresh = hwatch_state_new();

	/* The commands fill the state that g_oss names; the fresh one makes its records without
	 * starting anything (no connection, no look-up, no command): what stays keeps its own. */
	fresh->loading = true;
	g_oss = fresh;
	const int rc = vty_read_config_file(file, nullptr);
	g_oss = running;
	fresh->loading = false;
	if (rc < 0) {
		fprintf(stderr, "Failed to parse the config file %s\n", file);
		fprintf(stderr, "Reloading %s failed; the running configuration stays\n", file);
		reload.failures++;
		state_free(fresh);
		return false;
	}
	/* A newer reading wins over one that waits for its slot. */
	if (reload.pending)
		state_free(reload.pending);
	reload.pending = fresh;
	reload.pending_file = file;
	return true;
}

bool hwatch_reload_pending(void)
{
	return reload.pending != nullptr;
}

void hwatch_reload_apply(void)
{
	struct hwatch_state *old = g_oss;

	if (!reload.pending)
		return;
	hwatch_probes_carry(old, reload.pending);
	g_oss = reload.pending;
	reload.pending = nullptr;
	state_free(old);
	reload.successes++;
	clock_gettime(CLOCK_REALTIME, &reload.last_success);
	hwatch_journal_info(true);
	fprintf(stderr, "Reloaded %s\n", reload.pending_file);
	hwatch_journal_info(false);
}

void hwatch_reload_figures(struct value_node *root)
{
	value_node_figure_labelled(root, METRIC_CONFIG_RELOADS, (double)reload.successes,
	                           "success");
	value_node_figure_labelled(root, METRIC_CONFIG_RELOADS, (double)reload.failures, "failure");
	if (reload.last_success.tv_sec)
		value_node_figure(root, METRIC_CONFIG_LAST_RELOAD_SUCCESS,
		                  (double)reload.last_success.tv_sec +
		                      (double)(reload.last_success.tv_nsec / 1000000) / 1000.0);
}
