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
#include "vty/command.h"
#include "vty/vty.h"

static FILE *devnull;
static int config_fd = -1;
static char config_path[64];
static size_t talloc_mark;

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
	if (hwatch_monitor_start(nullptr) < 0)
		abort();

	/* The main loop's descriptor arrays are made at the first registration and then kept: made
	 * here, they belong to the state that every input starts from. */
	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, devnull, nullptr};
	if (vty_execute_line(&vty, "openvpn 127.0.0.1 1") != CMD_STATUS_OK)
		abort();
	hwatch_probes_reset(g_oss);
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

/* The input as a configuration file: the shell's own reader, up to the first failing line. */
static void run_as_file(const uint8_t *data, size_t size)
{
	if (ftruncate(config_fd, 0) < 0 || pwrite(config_fd, data, size, 0) != (ssize_t)size)
		abort();
	vty_read_config_file(config_path, nullptr);
	hwatch_probes_reset(g_oss);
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
	hwatch_probes_reset(g_oss);
	fuzz_talloc_check(talloc_mark, "configuration lines");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run_as_file(data, size);
	run_as_lines(data, size);
	return 0;
}
