/* The monitor's top-level settings. They live in the global state, set by top-level commands and
 * written back by one writer when not at their defaults; the metrics exposition's reach the
 * renderer as its options, so that the report's modules need no monitor header. */
#include "hwatch_settings.h"

#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_shellcmd.h"
#include "vorn/panic.h"
#include "vty/command.h"

DEFCMD(cfg_interval, cfg_interval_cmd, "interval <1-3600>",
       "Seconds between reports\nSeconds from the start of one report's cycle to the next\n")
{
	// The command's pattern limits the argument to 1 to 3600, so the conversion needs no error
	// check and the cast loses nothing. During a reload g_oss names the fresh state, so the
	// running interval stays until hwatch_reload_apply swaps the states.
	g_oss->interval_s = (unsigned int)strtoul(argv[0], nullptr, 10);
	return CMD_SUCCESS;
}

DEFCMD(cfg_shellcmd_timeout, cfg_shellcmd_timeout_cmd, "shellcmd-timeout <1-3600>",
       "Time limit of each shell command\nSeconds a shell command may run before it is killed\n")
{
	g_oss->shellcmd_timeout_s = (unsigned int)strtoul(argv[0], nullptr, 10);
	return CMD_SUCCESS;
}

/* Why `name` cannot be a constant label's name, or null when it can. */
static const char *label_name_refusal(const char *name)
{
	// Tested first because a leading '_' is otherwise allowed: "_site" passes this function's
	// character tests, "__site" must not.
	if (strncmp(name, "__", 2) == 0)
		return "names beginning with \"__\" are reserved";
	// The start is stricter than the rest of the name: "a1" passes and "1a" does not. The empty
	// name fails here as well, before the loop that would find nothing wrong with it.
	if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') ||
	      name[0] == '_'))
		return "a label name begins with a letter or '_'";
	// The ranges are spelled out, so the outcome does not depend on the locale, and bytes outside
	// ASCII are refused.
	for (const char *c = name; *c; c++) {
		if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
		      (*c >= '0' && *c <= '9') || *c == '_'))
			return "a label name holds only letters, digits and '_'";
	}
	if (metric_label_name_is_taken(name))
		return "the metrics have a label of that name";
	// Looks only at the state being filled. A reload reads into a fresh state, so a file that
	// repeats the running configuration's labels is not refused as giving them twice.
	for (unsigned int i = 0; i < g_oss->metrics_label_count; i++) {
		if (strcmp(g_oss->metrics_labels[i].name, name) == 0)
			return "it is given already";
	}
	return nullptr;
}

DEFCMD(cfg_metrics_label, cfg_metrics_label_cmd, "metrics-label NAME VALUE",
       "Add a label to every metric\nName of the label\nIts value\n")
{
	const char *why = label_name_refusal(argv[0]);
	struct metric_constant_label *labels;

	if (why) {
		vty_out(vty, "Cannot add the metrics label %s: %s%s", argv[0], why, VTY_NEWLINE);
		return CMD_WARNING;
	}
	// The array belongs to the state that g_oss names at this moment; during a reload that is the
	// fresh state, so a failed reading frees its labels with it.
	labels = talloc_realloc(g_oss, g_oss->metrics_labels, struct metric_constant_label,
	                        g_oss->metrics_label_count + 1);
	VORN_ASSERT(labels);
	// The new slot is the one at the old count: with two labels present it is index 2, and the
	// count becomes 3 below.
	labels[g_oss->metrics_label_count].name = talloc_strdup(labels, argv[0]);
	labels[g_oss->metrics_label_count].value = talloc_strdup(labels, argv[1]);
	VORN_ASSERT(labels[g_oss->metrics_label_count].name &&
	            labels[g_oss->metrics_label_count].value);
	g_oss->metrics_labels = labels;
	g_oss->metrics_label_count++;
	return CMD_SUCCESS;
}

DEFCMD(cfg_metrics_text_values, cfg_metrics_text_values_cmd, "metrics-text-values",
       "Give the text values of files, commands and CTRL variables as info series\n")
{
	g_oss->metrics_text_values = true;
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_metrics_text_values, cfg_no_metrics_text_values_cmd, "no metrics-text-values",
       "Negate a command or set its defaults\nGive the text values of files, commands and CTRL "
       "variables as info series\n")
{
	g_oss->metrics_text_values = false;
	return CMD_SUCCESS;
}

/* No command enters this node: it exists so that the configuration writer runs. */
static struct cmd_node settings_node = {SETTINGS_NODE, "%s(config-settings)# ", 1};

// Writes only what differs from hwatch_settings_reset's defaults, so a state with default settings
// adds no lines.
static int config_write_settings(struct vty *vty)
{
	if (g_oss->shellcmd_timeout_s != HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S)
		vty_out(vty, "shellcmd-timeout %u%s", g_oss->shellcmd_timeout_s, VTY_NEWLINE);
	if (g_oss->interval_s != HWATCH_INTERVAL_DEFAULT_S)
		vty_out(vty, "interval %u%s", g_oss->interval_s, VTY_NEWLINE);
	if (!g_oss->metrics_text_values)
		vty_out(vty, "no metrics-text-values%s", VTY_NEWLINE);
	// Labels go out in the order they were added, one command each, so reading them back rebuilds
	// the array in the same order.
	for (unsigned int i = 0; i < g_oss->metrics_label_count; i++)
		vty_out(vty, "metrics-label %s %s%s", g_oss->metrics_labels[i].name,
		        g_oss->metrics_labels[i].value, VTY_NEWLINE);
	return 0;
}

// hwatch_monitor_start calls this after vty_init and the probes' inits, so these commands come
// after the probes' in the configuration node.
void hwatch_settings_init(void)
{
	install_element(CONFIG_NODE, &cfg_interval_cmd);
	install_element(CONFIG_NODE, &cfg_shellcmd_timeout_cmd);
	install_element(CONFIG_NODE, &cfg_metrics_text_values_cmd);
	install_element(CONFIG_NODE, &cfg_no_metrics_text_values_cmd);
	install_element(CONFIG_NODE, &cfg_metrics_label_cmd);
	install_node(&settings_node, config_write_settings);
}

// Gives a new state its defaults and releases the labels of one about to be freed. No setting is
// carried over by a reload, so one removed from the file returns to the default set here.
void hwatch_settings_reset(struct hwatch_state *st)
{
	st->interval_s = HWATCH_INTERVAL_DEFAULT_S;
	st->shellcmd_timeout_s = HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S;
	st->metrics_text_values = true;
	// Frees the names and values too, as they were allocated as children of the array.
	talloc_free(st->metrics_labels);
	st->metrics_labels = nullptr;
	st->metrics_label_count = 0;
}

// Only the struct is returned by value; its label pointer still refers to memory of `st`. Take the
// options again after a reload has replaced the state, because the old array is freed with the old
// state.
struct prometheus_options hwatch_settings_metrics_options(const struct hwatch_state *st)
{
	struct prometheus_options options;

	options.text_values = st->metrics_text_values;
	options.constant_labels = st->metrics_labels;
	options.constant_label_count = st->metrics_label_count;
	return options;
}
