/* UTF-8 validation and the escaping of log lines that quote text from outside. */
#include "vorn/escape.h"

size_t vorn_utf8_sequence(const unsigned char *s, size_t len, size_t *bad)
{
	unsigned char lo = 0x80, hi = 0xbf;
	size_t need;

	*bad = 1;
	if (s[0] < 0x80)
		return 1;
	if (s[0] >= 0xc2 && s[0] <= 0xdf)
		need = 1;
	else if (s[0] >= 0xe0 && s[0] <= 0xef)
		need = 2;
	else if (s[0] >= 0xf0 && s[0] <= 0xf4)
		need = 3;
	else
		return 0;
	/* The second byte's range rules out overlong forms, surrogates and code points above
	 * U+10FFFF. */
	if (s[0] == 0xe0)
		lo = 0xa0;
	else if (s[0] == 0xed)
		hi = 0x9f;
	else if (s[0] == 0xf0)
		lo = 0x90;
	else if (s[0] == 0xf4)
		hi = 0x8f;
	for (size_t i = 1; i <= need; i++) {
		if (i >= len || s[i] < lo || s[i] > hi) {
			*bad = i;
			return 0;
		}
		lo = 0x80;
		hi = 0xbf;
	}
	return need + 1;
}

static void append_hex_escape(std::string &out, unsigned char c)
{
	static const char digits[] = "0123456789abcdef";
	const char escape[4] = {'\\', 'x', digits[c >> 4], digits[c & 0xf]};

	out.append(escape, sizeof(escape));
}

void vorn_log_escape_append(std::string &out, const char *text, size_t len)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	const unsigned char *end = s + len;

	while (s < end) {
		const unsigned char *plain = s;
		size_t bad, seq;

		while (s < end && *s >= 0x20 && *s < 0x7f && *s != '\\')
			s++;
		out.append(reinterpret_cast<const char *>(plain), (size_t)(s - plain));
		if (s == end)
			break;
		if (*s == '\\') {
			out.append("\\\\");
			s++;
			continue;
		}
		seq = *s < 0x80 ? 0 : vorn_utf8_sequence(s, (size_t)(end - s), &bad);
		/* U+0080 to U+009F are the C1 controls, which terminals obey as ESC sequences. */
		const bool c1_control = seq == 2 && s[0] == 0xc2 && s[1] < 0xa0;
		if (seq > 1 && !c1_control) {
			out.append(reinterpret_cast<const char *>(s), seq);
			s += seq;
			continue;
		}
		/* A control byte, DEL, a C1 control, or the bytes of one invalid sequence. */
		if (c1_control)
			bad = 2;
		else if (*s < 0x80)
			bad = 1;
		for (size_t i = 0; i < bad; i++)
			append_hex_escape(out, s[i]);
		s += bad;
	}
}

int vorn_log_vprintf(FILE *out, const char *fmt, va_list ap)
{
	std::string text, line;
	va_list copy;
	int n;

	va_copy(copy, ap);
	n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n < 0)
		return -1;
	text.resize((size_t)n + 1);
	vsnprintf(text.data(), text.size(), fmt, ap);
	text.resize((size_t)n);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	vorn_log_escape_append(line, text.data(), text.size());
	line.push_back('\n');
	if (fwrite(line.data(), 1, line.size(), out) != line.size())
		return -1;
	return static_cast<int>(line.size());
}

int vorn_log_printf(FILE *out, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	const int written = vorn_log_vprintf(out, fmt, ap);
	va_end(ap);
	return written;
}
