/* Fuzz target: the log-line escaper and the one-line log printf of the runtime library. The
 * input's first byte picks the text around the quoted part (a prefix as error lines have, and
 * how the text ends), the rest is the text from outside. The escaped text and the written line
 * are read back by a decoder of the target's own: no control byte or DEL stands raw, the output
 * is valid UTF-8, a byte is written as \xNN exactly when it is a control byte, DEL, part of a C1
 * control (U+0080 to U+009F) or part of an invalid UTF-8 sequence, the text decodes back to the
 * input byte for byte, and the printf writes exactly one line. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorn/escape.h"

static const char *const prefixes[] = {"", "CTRL 127.0.0.1:4249 error: "};
/* How the formatted text ends: the final line feed is the line's own, any other is escaped. */
static const char *const suffixes[] = {"", "\n", "\n\n", "\r\n"};

static int lower_hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Reads escaped text back into `text`: "\\" is a backslash, "\xNN" (lower-case hex) the byte NN,
 * any other byte itself; `from_hex` tells for each byte of `text` whether it came from "\xNN".
 * Returns why `escaped` is no such text, or null. */
static const char *log_decode(const std::string &escaped, std::string &text,
                              std::vector<bool> &from_hex)
{
	for (size_t i = 0; i < escaped.size(); i++) {
		const auto c = static_cast<unsigned char>(escaped[i]);

		if (c < 0x20 || c == 0x7f)
			return "a raw control byte or DEL";
		if (c != '\\') {
			text.push_back(static_cast<char>(c));
			from_hex.push_back(false);
			continue;
		}
		if (escaped.compare(i, 2, "\\\\") == 0) {
			text.push_back('\\');
			from_hex.push_back(false);
			i++;
			continue;
		}
		const bool hex = escaped.size() - i >= 4 && escaped[i + 1] == 'x';
		const int high = hex ? lower_hex_digit(escaped[i + 2]) : -1;
		const int low = hex ? lower_hex_digit(escaped[i + 3]) : -1;
		if (high < 0 || low < 0)
			return "a backslash that starts neither \\\\ nor \\xNN";
		text.push_back(static_cast<char>(high << 4 | low));
		from_hex.push_back(true);
		i += 3;
	}
	return nullptr;
}

/* Whether each byte of `text` must be written as \xNN: control bytes, DEL, and the bytes of C1
 * controls and of invalid UTF-8 sequences. */
static std::vector<bool> must_escape(const std::string &text)
{
	std::vector<bool> escape(text.size());

	for (const struct fuzz_utf8_piece &piece : fuzz_utf8_pieces(text)) {
		const auto lead = static_cast<unsigned char>(text[piece.start]);
		const bool c1 = piece.valid && piece.len == 2 && lead == 0xc2 &&
		                static_cast<unsigned char>(text[piece.start + 1]) < 0xa0;

		for (size_t i = piece.start; i < piece.start + piece.len; i++) {
			const auto c = static_cast<unsigned char>(text[i]);
			escape[i] = !piece.valid || c1 || c < 0x20 || c == 0x7f;
		}
	}
	return escape;
}

/* Checks that `escaped` is `text` escaped for a log line; `what` names the call. */
static void check_escaped(const char *what, const std::string &text, const std::string &escaped)
{
	std::string decoded;
	std::vector<bool> from_hex;
	char why[160];

	if (const char *fault = log_decode(escaped, decoded, from_hex)) {
		snprintf(why, sizeof(why), "%s: %s", what, fault);
		fuzz_fail(why, text, escaped);
	}
	if (!fuzz_utf8_valid(escaped)) {
		snprintf(why, sizeof(why), "%s: the output is not valid UTF-8", what);
		fuzz_fail(why, text, escaped);
	}
	if (decoded != text) {
		snprintf(why, sizeof(why), "%s: decodes to another text", what);
		fuzz_fail(why, text, escaped);
	}
	if (from_hex != must_escape(text)) {
		snprintf(why, sizeof(why), "%s: escapes other bytes than the invalid ones", what);
		fuzz_fail(why, text, escaped);
	}
}

/* The line vorn_log_printf writes for the prefix, text and suffix. */
static std::string printed(const char *prefix, const char *text, const char *suffix)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);

	if (!out)
		abort();
	vorn_log_printf(out, "%s%s%s", prefix, text, suffix);
	if (fclose(out) != 0)
		abort();
	std::string line(buf, len);
	free(buf);
	return line;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
	const char *prefix = prefixes[data[0] % 2];
	const char *suffix = suffixes[data[0] / 2 % 4];

	/* Appended to what the line holds already, which stays. */
	std::string escaped = prefix;
	vorn_log_escape_append(escaped, text.data(), text.size());
	if (escaped.compare(0, strlen(prefix), prefix) != 0)
		fuzz_fail("the escaper changed what the line held before", text, escaped);
	check_escaped("vorn_log_escape_append", text, escaped.substr(strlen(prefix)));

	/* printf's %s ends at the first NUL. */
	const std::string c_text = text.substr(0, text.find('\0'));
	std::string line = printed(prefix, c_text.c_str(), suffix);
	std::string formatted = prefix + c_text + suffix;
	if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
		fuzz_fail("vorn_log_printf: not exactly one line", formatted, line);
	line.pop_back();
	if (!formatted.empty() && formatted.back() == '\n')
		formatted.pop_back();
	check_escaped("vorn_log_printf", formatted, line);
	return 0;
}
