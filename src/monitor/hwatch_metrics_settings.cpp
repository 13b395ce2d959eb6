/* The monitor's settings of the metrics exposition. They are the monitor's, not a probe's: they
 * live in the global state, set by top-level commands, and reach the renderer as its options, so
 * that the report's modules need no monitor header. */
#include "hwatch_metrics_settings.h"

#include <cstring>
#include <talloc.h>

#include "hostwatch.h"
#include "vorn/panic.h"
#include "vty/command.h"

/* Why `name` cannot be a constant label's name, or null when it can. */
static const char *label_name_refusal(const char *name)
{
	// Needs its own test ahead of the next one, which accepts '_' as a first character and would
	// let "__name" through.
	if (strncmp(name, "__", 2) == 0)
		return "names beginning with \"__\" are reserved";
	// An empty name is refused here too: its first character is the NUL, and the loop below would
	// run zero times and accept it. "9a" also stops here, though the loop allows digits.
	if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') ||
	      name[0] == '_'))
		return "a label name begins with a letter or '_'";
	for (const char *c = name; *c; c++) {
		if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
		      (*c >= '0' && *c <= '9') || *c == '_'))
			return "a label name holds only letters, digits and '_'";
	}
	if (metric_label_name_is_taken(name))
		return "the metrics have a label of that name";
	// The comparison is case-sensitive, so "host" and "Host" can both be added, while a second
	// "host" is refused.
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

	// A refusal leaves the settings as they were, since nothing has been allocated or counted yet.
	if (why) {
		vty_out(vty, "Cannot add the metrics label %s: %s%s", argv[0], why, VTY_NEWLINE);
		return CMD_WARNING;
	}
	// Grows the array by one slot; with no labels yet the pointer is null and this makes a new
	// array owned by the state that g_oss names.
	labels = talloc_realloc(g_oss, g_oss->metrics_labels, struct metric_constant_label,
	                        g_oss->metrics_label_count + 1);
	VORN_ASSERT(labels);
	// The strings are children of the array, not of the state, so freeing the array frees them
	// with it.
	labels[g_oss->metrics_label_count].name = talloc_strdup(labels, argv[0]);
	labels[g_oss->metrics_label_count].value = talloc_strdup(labels, argv[1]);
	VORN_ASSERT(labels[g_oss->metrics_label_count].name &&
	            labels[g_oss->metrics_label_count].value);
	g_oss->metrics_labels = labels;
	// Raised only after both strings are in place, so that each counted slot has a name and a
	// value.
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
static struct cmd_node metrics_node = {METRICS_NODE, "%s(config-metrics)# ", 1};

static int config_write_metrics(struct vty *vty)
{
	// Text values are on by default, so only the negated form has to be written.
	if (!g_oss->metrics_text_values)
		vty_out(vty, "no metrics-text-values%s", VTY_NEWLINE);
	for (unsigned int i = 0; i < g_oss->metrics_label_count; i++)
		vty_out(vty, "metrics-label %s %s%s", g_oss->metrics_labels[i].name,
		        g_oss->metrics_labels[i].value, VTY_NEWLINE);
	return 0;
}

void hwatch_metrics_settings_init(void)
{
	install_element(CONFIG_NODE, &cfg_metrics_text_values_cmd);
	install_element(CONFIG_NODE, &cfg_no_metrics_text_values_cmd);
	install_element(CONFIG_NODE, &cfg_metrics_label_cmd);
	install_node(&metrics_node, config_write_metrics);
}

// Also works on a zeroed state, where the label pointer is null and there is nothing to free.
void hwatch_metrics_settings_reset(struct hwatch_state *st)
{
	st->metrics_text_values = true;
	talloc_free(st->metrics_labels);
	// The pointer and count are cleared together: the next label then starts a new array at slot 0
	// instead of growing freed memory.
	st->metrics_labels = nullptr;
	st->metrics_label_count = 0;
}

// The options borrow the label array of `st`, so they must not be used after a label is added to
// that state or it is reset or freed.
struct prometheus_options hwatch_metrics_settings_options(const struct hwatch_state *st)
{
	struct prometheus_options options;

	options.text_values = st->metrics_text_values;
	options.constant_labels = st->metrics_labels;
	options.constant_label_count = st->metrics_label_count;
	return options;
}
