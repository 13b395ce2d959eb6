/* Text from outside (peers, commands, files) made safe to quote: UTF-8 validation, and the
 * escaping of a log line so that no peer can write a line, a priority prefix or a terminal
 * control sequence of its own into the log. */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

/* Length of the valid UTF-8 sequence at `s` (of `len` bytes, at least 1), or 0 when it is
 * invalid; `*bad` is then the length of the longest prefix of a valid sequence there (at least
 * 1), which counts as one invalid sequence. Overlong forms, surrogates and code points above
 * U+10FFFF are invalid. */
size_t vorn_utf8_sequence(const unsigned char *s, size_t len, size_t *bad);

/* Appends the `len` bytes of `text` to `out` as a log line shows them: printable ASCII and valid
 * UTF-8 stand as they are; a backslash is written "\\"; every byte below 0x20, 0x7F, both bytes
 * of a C1 control (U+0080 to U+009F) and every byte of an invalid UTF-8 sequence are written
 * "\xNN" (two lower-case hex digits). */
void vorn_log_escape_append(std::string &out, const char *text, size_t len);

/* Writes one log line to `out`: the printf-formatted text, escaped as above but for one final line
 * feed, then a line feed. Whatever the arguments hold, the call writes exactly one line. Returns
 * the number of bytes written, or -1 when the text cannot be formatted or written. */
int vorn_log_vprintf(FILE *out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int vorn_log_printf(FILE *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
