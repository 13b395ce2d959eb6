/* ctlprobe: command-line client for a daemon's CTRL interface. Reads one variable, writes one, or
 * prints every CTRL text the daemon sends; the exit status tells the outcome. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simple_ctrl.h"
#include "vorn/logging.h"
#include "vorn/msgb.h"

/* The program has no log categories of its own. */
static const struct log_info log_info = {};

[[noreturn]] static void exit_help(void)
{
	printf("Usage:\n"
	       "\tctlprobe HOST PORT get VARIABLE\n"
	       "\tctlprobe HOST PORT set VARIABLE VALUE\n"
	       "\tctlprobe HOST PORT monitor\n");
	exit(2);
}

/* Prints every CTRL text as it arrives, until a receive fails. */
[[noreturn]] static void monitor(struct simple_ctrl_handle *sch)
{
	simple_ctrl_set_timeout(sch, 0);
	for (;;) {
		struct msgb *msg = simple_ctrl_receive(sch);
		if (!msg)
			exit(1);
		fputs(reinterpret_cast<const char *>(msg->body_mark), stdout);
		/* Whoever reads a pipe or file sees each text when it arrives. */
		fflush(stdout);
		msgb_free(msg);
	}
}

int main(int argc, char **argv)
{
	if (argc < 4)
		exit_help();
	const char *host = argv[1];
	const auto port = (uint16_t)atoi(argv[2]);
	const char *mode = argv[3];

	vorn_init_logging2(nullptr, &log_info);

	/* The connection comes first; the mode and its arguments are checked only then. */
	struct simple_ctrl_handle *sch = simple_ctrl_open(nullptr, host, port, 1000);
	if (!sch)
		exit(1);

	if (strcmp(mode, "get") == 0) {
		if (argc < 5)
			exit_help();
		char *value = simple_ctrl_get(sch, argv[4]);
		if (!value)
			exit(2);
		printf("%s\n", value);
		exit(0);
	}
	if (strcmp(mode, "set") == 0) {
		if (argc < 6)
			exit_help();
		exit(simple_ctrl_set(sch, argv[4], argv[5]) < 0 ? 1 : 0);
	}
	if (strcmp(mode, "monitor") == 0)
		monitor(sch);
	exit_help();
}
