/* Test helper: the one shape of a probe's unit tests. The monitor's shell with the probe's real
 * commands, a fresh global state per test that must be left as it was found, and a tree as the
 * report prints it; the shell terminal and the configuration writer's text are in
 * shell_terminal.h. */
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "report_render.h"
#include "shell_terminal.h"

struct value_node;

/* Sets up the monitor's shell (vty_init with its vty_info) and runs `probe_init`, once per
 * process: the shell's commands can be installed only once. Returns probe_init's result. */
int probe_shell_once(int (*probe_init)(void));

/* Each test gets a fresh global state and its talloc block count. At the end every probe's reset
 * destroys the records the test left configured, and the state must be back at that count: a
 * record that leaves anything behind fails the test. What a probe's init made for the process
 * (the ping probe's state) is kept from one test to the next. */
class probe_state_test : public testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;

	size_t state_blocks_ = 0;
};

/* A row of a probe's table of leaves: what the probe reads (a file's content, a command, a
 * peer's answer), the text of the leaf it reports, and the sample lines of the leaf's figure. */
struct leaf_case {
	const char *why;
	const char *input;
	const char *value;
	const char *samples;
};

/* The tree as the monitor's text report prints it. */
std::string report_text(const struct value_node *root);
/* The sample lines of the tree's figures as the metrics file rendered with `options` holds them,
 * without the families' HELP and TYPE lines. */
std::string report_samples(const struct value_node *root,
                           const struct prometheus_options &options = {});
