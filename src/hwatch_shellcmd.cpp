/* Shell command probe: runs each configured command through the system shell on every poll cycle
 * and reports up to 511 bytes of its standard output under the command's name. */
#include "hwatch_shellcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <talloc.h>

#include "hostwatch.h"
#include "hwatch_metrics.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/command.h"

struct hwatch_shellcmd *hwatch_shellcmd_find(const char *name)
{
	struct hwatch_shellcmd *cmd;

	llist_for_each_entry(cmd, &g_oss->shellcmds, list) {
		if (strcmp(cmd->cmd_name, name) == 0)
			return cmd;
	}
	return nullptr;
}

struct hwatch_shellcmd *hwatch_shellcmd_add(const char *name, const char *text)
{
	struct hwatch_shellcmd *cmd;

	if (hwatch_shellcmd_find(name))
		return nullptr;

	cmd = talloc_zero(g_oss, struct hwatch_shellcmd);
	VORN_ASSERT(cmd);
	cmd->cmd_name = talloc_strdup(cmd, name);
	VORN_ASSERT(cmd->cmd_name);
	cmd->cmd_text = talloc_strdup(cmd, text);
	VORN_ASSERT(cmd->cmd_text);
	llist_add_tail(&cmd->list, &g_oss->shellcmds);
	return cmd;
}

void hwatch_shellcmd_destroy(struct hwatch_shellcmd *cmd)
{
	llist_del(&cmd->list);
	talloc_free(cmd);
}

/* The monitor ignores SIGPIPE, and an ignored signal stays ignored across exec: a command would
 * get EPIPE instead of ending when its reader (this probe after 511 bytes, or a later stage of
 * its own pipeline) stops reading, and a shell loop writing on would never end. The command
 * therefore starts with SIGPIPE at its default; the monitor's own setting is put back at once
 * (there is one thread, and nothing writes to a pipe meanwhile). */
static FILE *popen_with_default_sigpipe(const char *text)
{
	struct sigaction dfl = {}, saved;
	FILE *stream;
	int popen_errno;

	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(SIGPIPE, &dfl, &saved);
	stream = popen(text, "r");
	popen_errno = errno;
	sigaction(SIGPIPE, &saved, nullptr);
	errno = popen_errno;
	return stream;
}

void hwatch_shellcmd_run(struct hwatch_shellcmd *cmd, struct value_node *parent)
{
	char buf[512];
	FILE *stream;

	stream = popen_with_default_sigpipe(cmd->cmd_text);
	if (!stream) {
		snprintf(buf, sizeof(buf), "<popen failed (%d)>", errno);
	} else {
		size_t fill = 0, got;

		/* Whatever the command writes beyond 511 bytes is not read. */
		while ((got = fread(buf + fill, 1, 511 - fill, stream)) > 0) {
			fill += got;
			buf[fill] = '\0';
		}
		pclose(stream);
		if (fill == 0)
			strcpy(buf, "<EMPTY>");
		else if (buf[fill - 1] == '\n') /* one trailing newline only */
			buf[fill - 1] = '\0';
	}
	/* Without a parent (the probe's node was refused) the command runs but is not reported: a
	 * null parent would make a stray root that is never freed. */
	if (parent) {
		value_node_add(parent, cmd->cmd_name, buf);
		hwatch_metric_text(METRIC_SHELLCMD_VALUE, buf, cmd->cmd_name);
	}
}

int hwatch_shellcmd_poll(struct value_node *root)
{
	struct value_node *node;
	struct hwatch_shellcmd *cmd;

	if (llist_empty(&g_oss->shellcmds))
		return 0;

	/* Null when the root already has a "shellcmd" node: the commands run, nothing is added. */
	node = value_node_add(root, "shellcmd", nullptr);
	llist_for_each_entry(cmd, &g_oss->shellcmds, list)
		hwatch_shellcmd_run(cmd, node);
	return 0;
}

DEFCMD(cfg_shellcmd, cfg_shellcmd_cmd, "shellcmd NAME .TEXT",
       "Configure a shell command to be executed\nName of this shell command snippet\nCommand to "
       "run\n")
{
	char *text = argv_concat(argv, argc, 1);
	struct hwatch_shellcmd *cmd;

	VORN_ASSERT(text);
	cmd = hwatch_shellcmd_add(argv[0], text);
	talloc_free(text);
	if (!cmd) {
		vty_out(vty, "Couldn't add shell cmd, maybe it exists?%s", VTY_NEWLINE);
		return CMD_WARNING;
	}
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_shellcmd, cfg_no_shellcmd_cmd, "no shellcmd NAME",
       "Negate a command or set its defaults\nConfigure a shell command to be executed\nName of "
       "this shell command snippet\n")
{
	struct hwatch_shellcmd *cmd = hwatch_shellcmd_find(argv[0]);

	if (!cmd) {
		vty_out(vty, "Cannot find shell cmd for '%s'%s", argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	hwatch_shellcmd_destroy(cmd);
	return CMD_SUCCESS;
}

static void hwatch_shellcmd_vty_init(void)
{
	install_element(CONFIG_NODE, &cfg_shellcmd_cmd);
	install_element(CONFIG_NODE, &cfg_no_shellcmd_cmd);
}

int hwatch_shellcmd_init(void)
{
	hwatch_shellcmd_vty_init();
	return 0;
}
