/* Unit tests of the ping probe when liboping gives no object: the commands are there, warn and
 * fail, and nothing reaches liboping. */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fake_oping.h"
#include "hostwatch.h"
#include "probe_test.h"
#include "value_node.h"
#include "vorn/timer.h"
#include "vty/command.h"

namespace
{

// Makes the fake liboping refuse an object, then walks through the probe's entry points: both
// commands, the configuration writer, a slot's start and the poll. The commands and the poll must
// report the failure, while the writer and the slot's start do nothing.
TEST(ping_without_liboping, InitFailsAndNothingUsesTheMissingObject)
{
	ASSERT_EQ(fake_oping_init_probe(true), -22);
	ASSERT_NE(g_oss->pings, nullptr);
	EXPECT_EQ(g_oss->pings->pinger, nullptr);

	const struct {
		const char *line;
		const char *warning;
	} commands[] = {
	    {"ping 127.0.0.1",
	     "Couldn't add pinger for 127.0.0.1: the ping probe could not be initialised\n"},
	    {"no ping 127.0.0.1",
	     "Couldn't remove 127.0.0.1 pinger: the ping probe could not be initialised\n"},
	};
	// A fresh terminal for each line keeps the first warning out of the second one's printed text.
	for (const auto &c : commands) {
		SCOPED_TRACE(c.line);
		shell_terminal terminal;

		EXPECT_EQ(terminal.run(c.line), CMD_STATUS_FAILED);
		EXPECT_EQ(terminal.printed(), c.warning);
	}

	EXPECT_EQ(written_config(), "");

	const struct timespec deadline = vorn_deadline_after_us(900000);
	ping_start_slot(&deadline);
	EXPECT_FALSE(hwatch_ping_sending());
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	EXPECT_EQ(hwatch_ping_poll(root), -22);
	// The poll fails before it adds a "ping" node.
	EXPECT_TRUE(llist_empty(&root->children));
	value_node_del(root);
}

} // namespace
