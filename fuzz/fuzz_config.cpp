/* Fuzz target: the configuration shell's line parser and command matcher, with every probe's
 * commands installed as the monitor installs them. Each input is read as a configuration file,
 * then run line by line (going on after failing lines), and the running configuration is
 * written; afterwards every probe record is removed and the settings are back at their defaults,
 * so each input starts from the same state. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "hostwatch.h"
#include "hwatch_ctrl.h"
#include "hwatch_file.h"
#include "hwatch_openvpn.h"
#include "hwatch_ping.h"
#include "hwatch_rtnl.h"
#include "hwatch_shellcmd.h"
#include "vty/command.h"
#include "vty/vty.h"

static FILE *devnull;
static int config_fd = -1;
static char config_path[64];
static size_t talloc_mark;

/* Destroys every record of the list with the probe's own destroy function, oldest first. */
template <typename T>
static void destroy_all(struct llist_head *head, void (*destroy)(T *))
{
	while (!llist_empty(head))
		destroy(llist_entry(head->next, T, list));
}

/* Back to the configuration before any command: the probes' records are destroyed as their "no"
 * commands destroy them; the ping hosts live in the liboping object, which is made anew. */
static void reset_configuration(void)
{
	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, devnull, nullptr};

	destroy_all(&g_oss->shellcmds, hwatch_shellcmd_destroy);
	destroy_all(&g_oss->ctrl_clients, ctrl_client_destroy);
	destroy_all(&g_oss->openvpn_clients, openvpn_client_destroy);
	destroy_all(&g_oss->netdevs, netdev_destroy);
	destroy_all(&g_oss->files, hwatch_file_destroy);
	if (g_oss->pings->pinger)
		ping_destroy(g_oss->pings->pinger);
	g_oss->pings->pinger = hwatch_oping.construct();
	if (vty_execute_line(&vty, "sysinfo") != CMD_STATUS_OK)
		abort();
	const std::string default_timeout =
	    "shellcmd-timeout " + std::to_string(HWATCH_SHELLCMD_TIMEOUT_DEFAULT_S);
	if (vty_execute_line(&vty, default_timeout.c_str()) != CMD_STATUS_OK)
		abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* "openvpn HOST" connects and "ping HOST" resolves while the line runs: here neither can
	 * reach past lo, whatever HOST says. */
	fuzz_enter_private_netns();
	devnull = fopen("/dev/null", "w");
	config_fd = memfd_create("hostwatch.cfg", MFD_CLOEXEC);
	if (!devnull || config_fd < 0)
		abort();
	snprintf(config_path, sizeof(config_path), "/proc/self/fd/%d", config_fd);

	fuzz_talloc_mark();
	if (hwatch_monitor_start() < 0)
		abort();

	/* The main loop's descriptor arrays are made at the first registration and then kept: made
	 * here, they belong to the state that every input starts from. */
	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, devnull, nullptr};
	if (vty_execute_line(&vty, "openvpn 127.0.0.1 1") != CMD_STATUS_OK)
		abort();
	reset_configuration();
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

/* The input as a configuration file: the shell's own reader, up to the first failing line. */
static void run_as_file(const uint8_t *data, size_t size)
{
	if (ftruncate(config_fd, 0) < 0 || pwrite(config_fd, data, size, 0) != (ssize_t)size)
		abort();
	vty_read_config_file(config_path, nullptr);
	reset_configuration();
	fuzz_talloc_check(talloc_mark, "configuration file");
}

/* The input line by line in one terminal, every line whatever the ones before gave; a NUL ends
 * the text the shell sees of a line. */
static void run_as_lines(const uint8_t *data, size_t size)
{
	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, devnull, nullptr};
	const std::string text(reinterpret_cast<const char *>(data), size);

	for (size_t start = 0; start < text.size();) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		vty_execute_line(&vty, text.substr(start, end - start).c_str());
		start = end + 1;
	}
	vty_write_config(devnull);
	reset_configuration();
	fuzz_talloc_check(talloc_mark, "configuration lines");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run_as_file(data, size);
	run_as_lines(data, size);
	return 0;
}
