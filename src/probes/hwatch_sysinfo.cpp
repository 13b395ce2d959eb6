/* System information probe: the host's load averages, memory figures and uptime, read from the
 * kernel's sysinfo call on every poll cycle. On by default; "no sysinfo" switches it off. */
#include "hwatch_sysinfo.h"

#include <cstring>
#include <cstdint>

#include "hostwatch.h"
#include "value_node.h"
#include "vty/command.h"

int (*hwatch_sysinfo_call)(struct sysinfo *info) = ::sysinfo;

/* One raw load average, a fixed-point number scaled by 65536. */
static float loadfac(uint64_t raw)
{
	return (float)(raw / 65536.0);
}

/* A figure in units of `mem_unit` bytes, in whole MiB (cut). The byte count is formed first, so
 * that no unit, however large, makes a zero divisor; a real memory size fits 64 bits. */
static unsigned long mib_of(unsigned long count, uint32_t mem_unit)
{
	return (unsigned long)((uint64_t)count * mem_unit / 1048576);
}

/* Each value is cut to this many characters. */
static constexpr size_t SYSINFO_VALUE_MAX = 31;

/* Cuts the leaf's value to SYSINFO_VALUE_MAX characters. */
static void sysinfo_cut(struct value_node *leaf)
{
	if (leaf && strlen(leaf->value) > SYSINFO_VALUE_MAX)
		leaf->value[SYSINFO_VALUE_MAX] = '\0';
}

int hwatch_sysinfo_poll(struct value_node *root)
{
	struct value_node *node;
	struct sysinfo info;
	int rc;

	if (!g_oss->sysinfo_enabled)
		return 0;

	/* No probe before this one in the cycle adds a node of this name. */
	node = value_node_add(root, "sysinfo", nullptr);

	rc = hwatch_sysinfo_call(&info);
	if (rc < 0)
		return rc;

	/* The leaves show rounded and cut texts; their figures the exact numbers. */
	struct value_node *load =
	    value_node_add_fmt(node, "load", "%.2f/%.2f/%.2f", (double)loadfac(info.loads[0]),
	                       (double)loadfac(info.loads[1]), (double)loadfac(info.loads[2]));
	sysinfo_cut(load);
	value_node_figure(load, METRIC_LOAD1, (double)info.loads[0] / 65536.0);
	value_node_figure(load, METRIC_LOAD5, (double)info.loads[1] / 65536.0);
	value_node_figure(load, METRIC_LOAD15, (double)info.loads[2] / 65536.0);

	struct value_node *ram = value_node_add_fmt(
	    node, "ram", "%lu/%lu/%lu", mib_of(info.totalram, info.mem_unit),
	    mib_of(info.freeram, info.mem_unit), mib_of(info.sharedram, info.mem_unit));
	sysinfo_cut(ram);
	value_node_figure(ram, METRIC_MEMORY_TOTAL,
	                  (double)((uint64_t)info.totalram * info.mem_unit));
	value_node_figure(ram, METRIC_MEMORY_FREE,
	                  (double)((uint64_t)info.freeram * info.mem_unit));
	value_node_figure(ram, METRIC_MEMORY_SHARED,
	                  (double)((uint64_t)info.sharedram * info.mem_unit));

	const unsigned long uptime = (uint64_t)info.uptime;
	struct value_node *up =
	    value_node_add_fmt(node, "uptime", "%lud %02lu:%02lu:%02lu", uptime / 86400,
	                       (uptime / 3600) % 24, (uptime / 60) % 60, uptime % 60);
	sysinfo_cut(up);
	value_node_figure(up, METRIC_UPTIME, (double)info.uptime);

	return 0;
}

DEFCMD(cfg_sysinfo, cfg_sysinfo_cmd, "sysinfo", "Display sysinfo\n")
{
	g_oss->sysinfo_enabled = true;
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_sysinfo, cfg_no_sysinfo_cmd, "no sysinfo",
       "Negate a command or set its defaults\nDisplay sysinfo\n")
{
	g_oss->sysinfo_enabled = false;
	return CMD_SUCCESS;
}

static void hwatch_sysinfo_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_sysinfo_cmd);
	install_element(CONFIG_NODE, &cfg_no_sysinfo_cmd);
}

int hwatch_sysinfo_init(void)
{
	hwatch_sysinfo_vty_init();
	return 0;
}

void hwatch_sysinfo_reset(struct hwatch_state *st)
{
	st->sysinfo_enabled = true;
}
