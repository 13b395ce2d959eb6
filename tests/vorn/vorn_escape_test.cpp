/* Tests of the log-line escaper: what a peer sends can neither start a line of its own, nor a
 * journal priority, nor a terminal control sequence; valid UTF-8 stays readable. */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vorn/escape.h"

namespace
{

// Feeds byte strings through vorn_log_escape_append and compares the results with a table, then
// checks the same escaping through vorn_log_printf on a stream held in memory. The table pairs
// bytes that must pass unchanged, such as well-formed UTF-8, with controls and malformed sequences
// that must come out as \x and two hex digits per byte; a backslash is doubled instead. The stream
// tests add the rule for line ends: one raw line feed closes the text, whether the format has it
// or not.
struct escape_case {
	const char *why;
	std::string in;
	const char *out;
};

// The C1 input is split into two literals because a \x escape takes in all hex digits that follow:
// in one literal, the 2 of "2J" would join \x9b. The NUL case passes its length, 3, as the text
// would otherwise end after "a".
const escape_case escape_cases[] = {
    {"plain text stands", "value 42", "value 42"},
    {"a line feed cannot start a forged line", "x\nCTRL 10.9.9.9:4249 error: forged",
     "x\\x0aCTRL 10.9.9.9:4249 error: forged"},
    {"a carriage return cannot overwrite the line", "ok\rbad", "ok\\x0dbad"},
    {"ESC cannot start a terminal sequence", "\x1b[31mred", "\\x1b[31mred"},
    {"a priority prefix after a line feed is harmless", "\n<0>panic", "\\x0a<0>panic"},
    {"DEL is escaped", "a\x7f", "a\\x7f"},
    {"NUL inside the text is escaped", std::string("a\0b", 3), "a\\x00b"},
    {"a backslash is doubled, so an escape cannot be forged", "\\x0a", "\\\\x0a"},
    {"valid two-, three- and four-byte UTF-8 stands", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"a C1 control (CSI, U+009B) is a terminal sequence too",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"U+00A0 is the first character after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
    {"a lone continuation byte", "a\x80z", "a\\x80z"},
    {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
    {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"a sequence cut by the end of the text", "\xe2\x82", "\\xe2\\x82"},
    {"a sequence cut by an ASCII byte keeps the byte", "\xe2\x82z", "\\xe2\\x82z"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
};

TEST(log_escape, TableOfCases)
{
	for (const escape_case &c : escape_cases) {
		// Fresh for each case, since the function appends to what the string already holds.
		std::string out;
		vorn_log_escape_append(out, c.in.data(), c.in.size());
		EXPECT_EQ(out, c.out) << c.why;
	}
}

/* The line as written to a stream. */
std::string logged(const char *fmt, const char *arg)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);

	vorn_log_printf(out, fmt, arg);
	// Closing must come before buf and len are read, as open_memstream brings them up to date only
	// on a flush or close. The buffer then belongs to the caller, hence the copy and the free.
	fclose(out);
	std::string text(buf, len);
	free(buf);
	return text;
}

TEST(log_escape, PrintfWritesExactlyOneLine)
{
	EXPECT_EQ(logged("CTRL 127.0.0.1:4249 error: %s\n", "bad\n<0>CTRL x error: y\n"),
	          "CTRL 127.0.0.1:4249 error: bad\\x0a<0>CTRL x error: y\\x0a\n")
	    << "only the format's own final line feed ends the line";
	EXPECT_EQ(logged("no line feed: %s", "x"), "no line feed: x\n") << "one is added";
	const std::string longer(5000, 'y');
	EXPECT_EQ(logged("%s\n", longer.c_str()), longer + "\n") << "a long line is whole";
}

} // namespace
