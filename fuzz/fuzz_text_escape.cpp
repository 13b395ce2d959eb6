/* Fuzz target: the escaping of names and values into JSON strings and Prometheus label values.
 * Each piece of the input between NUL bytes (the escaper takes C strings) is escaped in both
 * styles, and each output is read back by a decoder of the target's own: it must be valid UTF-8,
 * hold nothing raw that its format forbids, and decode to the piece with U+FFFD for each invalid
 * UTF-8 subpart. */
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "report_render.h"

/* Decodes `escaped` as the text between the quotes of a string into `text`; returns what makes
 * it no such text, or null. */
typedef const char *(*string_decoder)(const std::string &escaped, std::string &text);

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The four hex digits at `at` of a \u escape, or -1. */
static long read_hex4(const std::string &s, size_t at)
{
	long value = 0;

	if (s.size() < at + 4)
		return -1;
	for (size_t i = at; i < at + 4; i++) {
		const int digit = hex_digit(s[i]);
		if (digit < 0)
			return -1;
		value = value << 4 | digit;
	}
	return value;
}

/* A JSON string's content: any code point but the quote, the backslash and U+0000 to U+001F
 * stands as it is; escapes are the two-character ones and \uXXXX, astral code points as a
 * surrogate pair. */
static const char *json_decode(const std::string &escaped, std::string &text)
{
	static const char simple_escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";

	for (size_t i = 0; i < escaped.size();) {
		const auto c = static_cast<unsigned char>(escaped[i]);

		if (c == '"')
			return "a raw quote ends the string";
		if (c < 0x20)
			return "a raw control byte";
		if (c != '\\') {
			text.push_back(static_cast<char>(c));
			i++;
			continue;
		}
		if (i + 1 == escaped.size())
			return "a backslash at the end";
		const char kind = escaped[i + 1];
		i += 2;
		if (kind != 'u') {
			const char *found = nullptr;
			for (size_t k = 0; k + 1 < sizeof(simple_escapes) && !found; k += 2) {
				if (simple_escapes[k] == kind)
					found = &simple_escapes[k + 1];
			}
			if (!found)
				return "a backslash escape JSON does not have";
			text.push_back(*found);
			continue;
		}
		long cp = read_hex4(escaped, i);
		if (cp < 0)
			return "a \\u escape without four hex digits";
		i += 4;
		if (cp >= 0xdc00 && cp <= 0xdfff)
			return "a low surrogate without a high one";
		if (cp >= 0xd800 && cp <= 0xdbff) {
			const long low =
			    escaped.compare(i, 2, "\\u") == 0 ? read_hex4(escaped, i + 2) : -1;
			if (low < 0xdc00 || low > 0xdfff)
				return "a high surrogate without a low one";
			cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
			i += 6;
		}
		fuzz_utf8_append(text, static_cast<char32_t>(cp));
	}
	return nullptr;
}

/* A label value of the text exposition format: a quote would end the value and a line feed the
 * sample. */
static const char *label_decode(const std::string &escaped, std::string &text)
{
	size_t at = 0;

	if (const char *why = fuzz_label_value_read(escaped, at, text))
		return why;
	return at == escaped.size() ? nullptr : "an unescaped quote ends the value";
}

static void check_style(const std::string &piece, enum text_escape_style style,
                        string_decoder decode)
{
	const char *name = style == ESCAPE_JSON ? "JSON" : "label";
	std::string out, text;
	char what[128];

	text_escape_append(out, piece.c_str(), style);
	if (!fuzz_utf8_valid(out)) {
		snprintf(what, sizeof(what), "%s: the output is not valid UTF-8", name);
		fuzz_fail(what, piece, out);
	}
	if (const char *why = decode(out, text)) {
		snprintf(what, sizeof(what), "%s: %s", name, why);
		fuzz_fail(what, piece, out);
	}
	if (text != fuzz_utf8_replaced(piece)) {
		snprintf(what, sizeof(what), "%s: decodes to another text", name);
		fuzz_fail(what, piece, out);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *text = reinterpret_cast<const char *>(data);
	const char *end = text + size;

	for (const char *start = text;;) {
		const auto *nul =
		    static_cast<const char *>(memchr(start, 0, (size_t)(end - start)));
		const std::string piece(start, nul ? nul : end);

		check_style(piece, ESCAPE_JSON, json_decode);
		check_style(piece, ESCAPE_PROM_LABEL, label_decode);
		if (!nul)
			break;
		start = nul + 1;
	}
	return 0;
}
