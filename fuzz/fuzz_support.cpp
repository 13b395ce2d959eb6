/* Helpers shared by the fuzz targets: a private network namespace, the talloc leak check, and a
 * UTF-8 decoder and a label value reader to check escapers and the renderer against. */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <talloc.h>
#include <unistd.h>

void fuzz_enter_private_netns(void)
{
	struct ifreq ifr = {};
	int fd;

	if (unshare(CLONE_NEWNET) < 0) {
		perror("unshare(CLONE_NEWNET) (the fuzz target must run as root)");
		abort();
	}
	/* With lo up a connect to 127.0.0.1 is refused at once instead of failing for want of a
	 * route: the commands see what they see on a host with nobody listening. */
	fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	strncpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name) - 1);
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
		perror("lo");
		abort();
	}
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
		perror("lo up");
		abort();
	}
	close(fd);
}

size_t fuzz_talloc_mark(void)
{
	/* talloc points at the end of its zero-size null context, which the leak checker takes
	 * for no reference at all: a child with a byte of its own keeps the context reachable. */
	static void *anchor;

	talloc_enable_null_tracking();
	if (!anchor)
		anchor = talloc_named_const(nullptr, 1, "fuzz anchor");
	return talloc_total_blocks(nullptr);
}

void fuzz_talloc_check(size_t mark, const char *what)
{
	const size_t blocks = talloc_total_blocks(nullptr);

	if (blocks == mark)
		return;
	fprintf(stderr, "%s: %zu talloc blocks, %zu before the input\n", what, blocks, mark);
	talloc_report_full(nullptr, stderr);
	abort();
}

/* Length of the sequence that `lead` starts; 0 for a byte that starts none (a continuation byte,
 * 0xF8 and above). */
static unsigned int sequence_length(unsigned char lead)
{
	if (lead < 0x80)
		return 1;
	if (lead < 0xc0)
		return 0;
	if (lead < 0xe0)
		return 2;
	if (lead < 0xf0)
		return 3;
	return lead < 0xf8 ? 4 : 0;
}

/* Whether the first `have` bytes of a `len`-byte sequence, whose payload bits so far are `bits`,
 * can still be completed to a code point that takes `len` bytes: one that is not overlong, not a
 * surrogate, and not above U+10FFFF. */
static bool completes(uint32_t bits, unsigned int have, unsigned int len)
{
	static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
	const unsigned int missing = 6 * (len - have);
	const uint32_t lo = std::max(bits << missing, least[len]);
	const uint32_t hi = std::min((bits << missing) | ((1U << missing) - 1), uint32_t{0x10ffff});

	return lo <= hi && !(lo >= 0xd800 && hi <= 0xdfff);
}

std::vector<struct fuzz_utf8_piece> fuzz_utf8_pieces(const std::string &text)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text.data());
	const size_t size = text.size();
	std::vector<struct fuzz_utf8_piece> pieces;

	for (size_t i = 0; i < size;) {
		const unsigned int len = sequence_length(s[i]);
		uint32_t bits = len == 1 ? s[i] : s[i] & (0x7fU >> len);
		unsigned int have = 1;

		if (len > 1 && completes(bits, 1, len)) {
			while (have < len && i + have < size && (s[i + have] & 0xc0) == 0x80 &&
			       completes(bits << 6 | (s[i + have] & 0x3fU), have + 1, len)) {
				bits = bits << 6 | (s[i + have] & 0x3fU);
				have++;
			}
		}
		if (len != 0 && have == len)
			pieces.push_back({i, len, true, bits});
		else
			pieces.push_back({i, have, false, 0xfffd});
		i += have;
	}
	return pieces;
}

std::string fuzz_utf8_replaced(const std::string &text)
{
	std::string out;

	for (const struct fuzz_utf8_piece &piece : fuzz_utf8_pieces(text))
		fuzz_utf8_append(out, piece.code_point);
	return out;
}

bool fuzz_utf8_valid(const std::string &text)
{
	const std::vector<struct fuzz_utf8_piece> pieces = fuzz_utf8_pieces(text);

	return std::all_of(pieces.begin(), pieces.end(),
	                   [](const struct fuzz_utf8_piece &piece) { return piece.valid; });
}

void fuzz_utf8_append(std::string &out, char32_t cp)
{
	if (cp < 0x80) {
		out.push_back(static_cast<char>(cp));
		return;
	}
	const unsigned int len = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
	static const unsigned char lead_mark[] = {0, 0, 0xc0, 0xe0, 0xf0};

	out.push_back(static_cast<char>(lead_mark[len] | cp >> 6 * (len - 1)));
	for (unsigned int i = len - 1; i-- > 0;)
		out.push_back(static_cast<char>(0x80 | (cp >> 6 * i & 0x3f)));
}

const char *fuzz_label_value_read(const std::string &text, size_t &at, std::string &value)
{
	for (; at < text.size() && text[at] != '"'; at++) {
		const char c = text[at];

		if (c == '\n')
			return "a raw line feed ends the sample";
		if (c != '\\') {
			value.push_back(c);
			continue;
		}
		if (++at == text.size())
			return "a backslash at the end";
		if (text[at] == 'n')
			value.push_back('\n');
		else if (text[at] == '\\' || text[at] == '"')
			value.push_back(text[at]);
		else
			return "a backslash escape label values do not have";
	}
	return nullptr;
}

/* The bytes as a report shows them. The escapers under test are not used for this: a fault of
 * theirs would hide itself. */
static void print_bytes(const char *name, const std::string &bytes)
{
	fprintf(stderr, "%s (%zu bytes): \"", name, bytes.size());
	for (const char c : bytes) {
		const auto b = static_cast<unsigned char>(c);
		if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"')
			fputc(b, stderr);
		else
			fprintf(stderr, "\\x%02x", b);
	}
	fputs("\"\n", stderr);
}

void fuzz_fail(const char *what, const std::string &input, const std::string &output)
{
	fprintf(stderr, "%s\n", what);
	print_bytes("input", input);
	print_bytes("output", output);
	abort();
}
