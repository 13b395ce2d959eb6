/* System information probe: the host's load averages, memory figures and uptime, read from the
 * kernel's sysinfo call on every poll cycle, with the memory available for new work from
 * /proc/meminfo and the boot time from the clocks. On by default; "no sysinfo" switches it off. */
#include "hwatch_sysinfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/command.h"

int (*hwatch_sysinfo_call)(struct sysinfo *info) = ::sysinfo;
const char *hwatch_meminfo_path = "/proc/meminfo";
int (*hwatch_sysinfo_clock)(clockid_t clock, struct timespec *ts) = ::clock_gettime;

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

/* The start of /proc/meminfo that is read: its third line is MemAvailable, and its lines are at
 * most about 32 bytes long. */
static constexpr size_t MEMINFO_HEAD = 256;

static int sysinfo_sources_close(struct sysinfo_sources *sources)
{
	if (sources->meminfo_fd >= 0)
		close(sources->meminfo_fd);
	return 0;
}

/* The probe's sources, made on the first poll: a talloc root of their own, as the state's
 * records are only what the configuration makes. */
static struct sysinfo_sources *sysinfo_sources_get(struct hwatch_state *st)
{
	if (!st->sysinfo) {
		st->sysinfo = talloc_zero(nullptr, struct sysinfo_sources);
		VORN_ASSERT(st->sysinfo);
		st->sysinfo->meminfo_fd = -1;
		talloc_set_destructor(st->sysinfo, sysinfo_sources_close);
	}
	return st->sysinfo;
}

bool meminfo_available(const char *text, uint64_t *bytes)
{
	static const char key[] = "MemAvailable:";
	const char *line = text;
	char *end;

	/* The key at the start of a line. */
	while (strncmp(line, key, sizeof(key) - 1) != 0) {
		line = strchr(line, '\n');
		if (!line)
			return false;
		line++;
	}
	const char *digits = line + sizeof(key) - 1;
	while (*digits == ' ')
		digits++;
	if (*digits < '0' || *digits > '9')
		return false;
	errno = 0;
	const unsigned long long kib = strtoull(digits, &end, 10);
	/* The whole line must have been read, or its number may be cut. */
	if (errno != 0 || strncmp(end, " kB\n", 4) != 0 || kib > UINT64_MAX / 1024)
		return false;
	*bytes = (uint64_t)kib * 1024;
	return true;
}

/* MemAvailable of /proc/meminfo in bytes: one read of the start of the file, which stays open
 * from one cycle to the next and is read from its start (the kernel makes its text anew for a
 * read at offset 0). False when it cannot be read or has no such line (kernels before 3.14). */
static bool sysinfo_memory_available(struct sysinfo_sources *sources, uint64_t *bytes)
{
	char head[MEMINFO_HEAD + 1];

	if (sources->meminfo_fd < 0)
		sources->meminfo_fd = open(hwatch_meminfo_path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (sources->meminfo_fd < 0)
		return false;
	const ssize_t n = pread(sources->meminfo_fd, head, MEMINFO_HEAD, 0);
	if (n <= 0)
		return false;
	head[n] = '\0';
	return meminfo_available(head, bytes);
}

/* Whole seconds of `ns` nanoseconds, rounded down also below zero. */
static int64_t seconds_down(int64_t ns)
{
	return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

static int64_t nanoseconds_of(const struct timespec &ts)
{
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool sysinfo_boot_time(int64_t *seconds)
{
	struct timespec before, real, after;

	if (hwatch_sysinfo_clock(CLOCK_BOOTTIME, &before) != 0 ||
	    hwatch_sysinfo_clock(CLOCK_REALTIME, &real) != 0 ||
	    hwatch_sysinfo_clock(CLOCK_BOOTTIME, &after) != 0)
		return false;
	/* The boot-time clock runs with the real-time one but from the boot (suspends included),
	 * so the real-time clock's reading at boot is their difference, which changes only when
	 * the real-time clock is set: the kernel's own boot time, in whole seconds rounded down.
	 * Read between two readings of the boot-time clock, the exact difference lies between
	 * the two differences; when they fall on either side of a whole second it is unknown. */
	const int64_t latest = seconds_down(nanoseconds_of(real) - nanoseconds_of(after));
	const int64_t earliest = seconds_down(nanoseconds_of(real) - nanoseconds_of(before));
	if (latest != earliest)
		return false;
	*seconds = latest;
	return true;
}

int hwatch_sysinfo_poll(struct value_node *root)
{
	struct value_node *node;
	struct sysinfo info;
	int rc;

	if (!g_oss->sysinfo_enabled)
		return 0;
	struct sysinfo_sources *sources = sysinfo_sources_get(g_oss);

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
	uint64_t available;
	if (sysinfo_memory_available(sources, &available))
		value_node_figure(ram, METRIC_MEMORY_AVAILABLE, (double)available);
	value_node_figure(ram, METRIC_SWAP_TOTAL,
	                  (double)((uint64_t)info.totalswap * info.mem_unit));
	value_node_figure(ram, METRIC_SWAP_FREE, (double)((uint64_t)info.freeswap * info.mem_unit));

	const unsigned long uptime = (uint64_t)info.uptime;
	struct value_node *up =
	    value_node_add_fmt(node, "uptime", "%lud %02lu:%02lu:%02lu", uptime / 86400,
	                       (uptime / 3600) % 24, (uptime / 60) % 60, uptime % 60);
	sysinfo_cut(up);
	value_node_figure(up, METRIC_UPTIME, (double)info.uptime);
	/* A cycle whose reading is unknown keeps the last one. */
	int64_t boot_time;
	if (sysinfo_boot_time(&boot_time)) {
		sources->boot_time = boot_time;
		sources->boot_time_known = true;
	}
	if (sources->boot_time_known)
		value_node_figure(up, METRIC_BOOT_TIME, (double)sources->boot_time);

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
	/* Closes /proc/meminfo: the next poll opens it anew. */
	talloc_free(st->sysinfo);
	st->sysinfo = nullptr;
}
