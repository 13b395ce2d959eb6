/* Test helper: a shell terminal whose output is kept in memory (see shell_terminal.h). */
#include "shell_terminal.h"

#include <cstdlib>

#include <gtest/gtest.h>

shell_terminal::shell_terminal(enum vty_type type)
{
	// The stream keeps the addresses of text_ and len_ and updates both, so the object must not
	// move.
	vty = {type, CONFIG_NODE, nullptr, open_memstream(&text_, &len_), nullptr};
}

shell_terminal::~shell_terminal()
{
	// Closing may still update text_, so the buffer is freed afterwards.
	fclose(vty.out);
	free(text_);
}

enum cmd_status shell_terminal::run(const std::string &line)
{
	return vty_execute_line(&vty, line.c_str());
}

std::string shell_terminal::printed()
{
	fflush(vty.out);
	std::string text(text_, len_);
	// Later output then overwrites the text already returned instead of following it.
	rewind(vty.out);
	len_ = 0;
	return text;
}

std::string written_config(int *result)
{
	char *text = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&text, &len);
	const int rc = vty_write_config(out);

	fclose(out);
	if (result)
		*result = rc;
	else
		EXPECT_EQ(rc, 0);
	std::string written(text, len);
	free(text);
	return written;
}
