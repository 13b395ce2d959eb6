/* The monitor's settings of the metrics exposition. They are the monitor's, not a probe's: they
 * live in the global state, set by top-level commands, and reach the renderer as its options, so
 * that the report's modules need no monitor header. */
#include "hwatch_metrics_settings.h"

#include "hostwatch.h"
#include "vty/command.h"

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
	if (!g_oss->metrics_text_values)
		vty_out(vty, "no metrics-text-values%s", VTY_NEWLINE);
	return 0;
}

void hwatch_metrics_settings_init(void)
{
	install_element(CONFIG_NODE, &cfg_metrics_text_values_cmd);
	install_element(CONFIG_NODE, &cfg_no_metrics_text_values_cmd);
	install_node(&metrics_node, config_write_metrics);
}

void hwatch_metrics_settings_reset(struct hwatch_state *st)
{
	st->metrics_text_values = true;
}

struct prometheus_options hwatch_metrics_settings_options(const struct hwatch_state *st)
{
	struct prometheus_options options;

	options.text_values = st->metrics_text_values;
	return options;
}
