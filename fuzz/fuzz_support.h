/* Helpers shared by the fuzz targets: a network namespace that keeps every connection on the
 * host, a check that an input left no talloc memory behind, and a UTF-8 decoder and a label value
 * reader of the targets' own against which the escapers and the renderer are checked. */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/* Moves the process into a new network namespace whose only device is lo, up; aborts when that
 * fails (it needs root), so that no input can reach another host. */
void fuzz_enter_private_netns(void);

/* Starts counting talloc blocks (null tracking on) and returns the current count. */
size_t fuzz_talloc_mark(void);
/* Aborts with a talloc report when more (or fewer) blocks exist than at `mark`: an input made
 * memory that nothing freed, or freed what it did not own. */
void fuzz_talloc_check(size_t mark, const char *what);

/* One piece of a text as a decoder sees it that replaces each maximal subpart of an invalid
 * UTF-8 sequence with U+FFFD, as Python's decode('utf-8', 'replace') does: a whole sequence and
 * its code point, or the bytes of one invalid subpart. */
struct fuzz_utf8_piece {
	size_t start;
	size_t len;
	bool valid;
	char32_t code_point; /* U+FFFD when not valid */
};
/* The text cut into pieces. The decoder works from what each length of sequence may encode
 * (no overlong form, no surrogate, nothing above U+10FFFF), not from the escapers' tables. */
std::vector<struct fuzz_utf8_piece> fuzz_utf8_pieces(const std::string &text);
/* The text with each invalid subpart replaced by U+FFFD. */
std::string fuzz_utf8_replaced(const std::string &text);
bool fuzz_utf8_valid(const std::string &text);
/* Appends the UTF-8 encoding of the code point `cp`. */
void fuzz_utf8_append(std::string &out, char32_t cp);

/* Reads the label value of the text exposition format that starts at `at` in `text`, whose only
 * escapes are \\, \" and \n, into `value`, up to an unescaped quote or the end of `text`; `at`
 * is left there. Returns what makes it no such value (a raw line feed, another escape), or
 * null. */
const char *fuzz_label_value_read(const std::string &text, size_t &at, std::string &value);

/* Writes `what` failed, with the input and the output (bytes other than printable ASCII as \xNN),
 * to standard error and aborts. */
[[noreturn]] void fuzz_fail(const char *what, const std::string &input, const std::string &output);
