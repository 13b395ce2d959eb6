/* ctlprobe: command-line client for a daemon's CTRL interface. Reads one variable, writes one, or
 * prints every CTRL text the daemon sends; the exit status tells the outcome. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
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

/* Exit statuses: 0 done; 1 no connection, failed set, or the monitored connection failed;
 * 2 usage error or failed get. */
static int ctlprobe_get(struct simple_ctrl_handle *sch, const char *var)
{
	char *value = simple_ctrl_get(sch, var);

	if (!value)
		return 2;
	printf("%s\n", value);
	free(value);
	return 0;
}

/* Prints every CTRL text as it arrives, waiting without limit, until a receive fails. */
static int ctlprobe_monitor(struct simple_ctrl_handle *sch)
{
	struct msgb *msg;

	simple_ctrl_set_timeout(sch, 0);
	while ((msg = simple_ctrl_receive(sch))) {
		fputs(reinterpret_cast<const char *>(msg->body_mark), stdout);
		/* Whoever reads a pipe or file sees each text when it arrives. */
		fflush(stdout);
		msgb_free(msg);
	}
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		exit_help();
	const char *host = argv[1];
	const auto port = port_of_text(argv[2]);
	const char *mode = argv[3];
	int status;

	vorn_init_logging2(nullptr, &log_info);

	/* The connection comes first; the mode and its arguments are checked only then. */
	struct simple_ctrl_handle *sch = simple_ctrl_open(nullptr, host, port, 1000);
	if (!sch)
		exit(1);

	if (strcmp(mode, "get") == 0 && argc >= 5) {
		status = ctlprobe_get(sch, argv[4]);
	} else if (strcmp(mode, "set") == 0 && argc >= 6) {
		status = simple_ctrl_set(sch, argv[4], argv[5]) < 0 ? 1 : 0;
	} else if (strcmp(mode, "monitor") == 0) {
		status = ctlprobe_monitor(sch);
	} else {
		simple_ctrl_close(sch);
		exit_help();
	}
	simple_ctrl_close(sch);
	exit(status);
}
