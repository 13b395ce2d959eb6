/* Test helper: the one shape of a probe's unit tests. The monitor's shell with the probe's real
 * commands, a fresh global state per test that must be left as it was found, a shell terminal
 * whose output is kept in memory, the configuration writer's text and a tree as the report
 * prints it. */
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vty/command.h"
#include "vty/vty.h"

struct value_node;

/* Sets up the monitor's shell (vty_init with its vty_info) and runs `probe_init`, once per
 * process: the shell's commands can be installed only once. Returns probe_init's result. */
int probe_shell_once(int (*probe_init)(void));

/* Each test gets a fresh global state and its talloc block count. At the end every record the
 * test left configured is destroyed by its probe's destroy helper, and the state must be back at
 * that count: a record that leaves anything behind fails the test. What a probe's init made for
 * the process (the ping probe's state) is kept from one test to the next. */
class probe_state_test : public testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;

	size_t state_blocks_ = 0;
};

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

/* The tree as the monitor's text report prints it. */
std::string report_text(const struct value_node *root);
