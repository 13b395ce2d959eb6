/* Test helper: a shell terminal whose output is kept in memory, and the text the configuration
 * writers print. */
#pragma once

#include <cstdio>
#include <string>

#include "vty/command.h"
#include "vty/vty.h"

/* A shell terminal in CONFIG_NODE, of `type`, whose output is kept in memory. */
class shell_terminal
{
      public:
	explicit shell_terminal(enum vty_type type = VTY_FILE);
	~shell_terminal();
	shell_terminal(const shell_terminal &) = delete;
	shell_terminal &operator=(const shell_terminal &) = delete;

	/* Runs one line in the terminal's current node. */
	enum cmd_status run(const std::string &line);
	/* What the commands printed on the terminal since the last call. */
	std::string printed();

	struct vty vty = {};

      private:
	char *text_ = nullptr;
	size_t len_ = 0;
};

/* What the configuration writers print; `result` takes vty_write_config's result, which without
 * it must be 0. */
std::string written_config(int *result = nullptr);
