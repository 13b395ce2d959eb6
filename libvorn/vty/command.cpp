/* Configuration shell commands: the node registry, commands parsed once from their syntax
 * strings, and the matching and execution of command lines, climbing to parent nodes. */
#include "vty/command.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <talloc.h>

#include "vorn/linuxlist.h"
#include "vorn/panic.h"
#include "vty_private.h"

enum cmd_token_kind {
	TOKEN_KEYWORD, /* the word itself */
	TOKEN_WORD,    /* NAME, HOST, ...: any one word */
	TOKEN_IPV4,    /* A.B.C.D */
	TOKEN_RANGE,   /* <lo-hi> */
	TOKEN_TEXT,    /* .TEXT: the remaining words, at least one; always the last token */
};

struct cmd_token {
	enum cmd_token_kind kind;
	char *text;      /* as written in the syntax */
	uint64_t lo, hi; /* bounds of a TOKEN_RANGE */
};

/* A command installed in a node, with its syntax parsed. */
struct cmd_installed {
	struct llist_head list; /* in the node's commands, in install order */
	const struct cmd_element *cmd;
	size_t ntokens; /* at least 1 */
	struct cmd_token *tokens;
};

struct node_entry {
	struct cmd_node *node; /* null while not installed */
	int (*write)(struct vty *vty);
	struct llist_head commands; /* struct cmd_installed */
};

static struct node_entry nodes[VTY_NODE_MAX];

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

/* Calls fn(offset, length) for each word of `text` (split at white space) in order; returns the
 * number of words. */
template <typename Fn>
static size_t for_each_word(std::string_view text, Fn &&fn)
{
	size_t count = 0;

	for (size_t pos = text.find_first_not_of(WHITE_SPACE); pos != text.npos;
	     pos = text.find_first_not_of(WHITE_SPACE, pos)) {
		size_t end = std::min(text.find_first_of(WHITE_SPACE, pos), text.size());
		fn(pos, end - pos);
		count++;
		pos = end;
	}
	return count;
}

/* Parses a non-empty run of decimal digits whose value is at most `max`; stops before the value
 * could exceed `max`, so no digit string overflows. */
static bool parse_decimal(std::string_view digits, uint64_t max, uint64_t *value)
{
	uint64_t v = 0;

	if (digits.empty())
		return false;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return false;
		uint64_t d = c - '0';
		if (d > max || v > (max - d) / 10)
			return false;
		v = v * 10 + d;
	}
	*value = v;
	return true;
}

static bool is_variable_name(std::string_view w)
{
	if (w.empty() || w[0] < 'A' || w[0] > 'Z')
		return false;
	return std::all_of(w.begin(), w.end(), [](char c) {
		return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
	});
}

/* A keyword starts with a lower-case letter or digit and holds no syntax character, so that a
 * mistyped variable ("Name", "<1-10") or an unsupported form ("[opt]", "(a|b)") is refused. */
static bool is_keyword(std::string_view w)
{
	if (w.empty() || !((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= '0' && w[0] <= '9')))
		return false;
	return w.find_first_of("<>[](){}|.") == w.npos;
}

/* Parses one syntax word into `tok`, its text allocated under `ctx`; false if it is no token. */
static bool parse_token(void *ctx, std::string_view w, struct cmd_token *tok)
{
	if (w == "A.B.C.D") {
		tok->kind = TOKEN_IPV4;
	} else if (w[0] == '<') {
		if (w.size() < 2 || w.back() != '>')
			return false;
		std::string_view bounds = w.substr(1, w.size() - 2);
		size_t dash = bounds.find('-');
		if (dash == bounds.npos ||
		    !parse_decimal(bounds.substr(0, dash), UINT64_MAX, &tok->lo) ||
		    !parse_decimal(bounds.substr(dash + 1), UINT64_MAX, &tok->hi) ||
		    tok->lo > tok->hi)
			return false;
		tok->kind = TOKEN_RANGE;
	} else if (w[0] == '.') {
		if (!is_variable_name(w.substr(1)))
			return false;
		tok->kind = TOKEN_TEXT;
	} else if (is_variable_name(w)) {
		tok->kind = TOKEN_WORD;
	} else if (is_keyword(w)) {
		tok->kind = TOKEN_KEYWORD;
	} else {
		return false;
	}
	tok->text = talloc_strndup(ctx, w.data(), w.size());
	VORN_ASSERT(tok->text);
	return true;
}

/* True when some word is accepted by both variable tokens. Digits-only words and dotted addresses
 * never meet, and two ranges meet where they overlap. */
static bool variables_overlap(const struct cmd_token *a, const struct cmd_token *b)
{
	if (a->kind == TOKEN_WORD || b->kind == TOKEN_WORD)
		return true;
	if (a->kind != b->kind)
		return false;
	return a->kind != TOKEN_RANGE || (a->lo <= b->hi && b->lo <= a->hi);
}

static bool all_variables(const struct cmd_token *tokens, size_t n)
{
	return std::none_of(tokens, tokens + n,
	                    [](const cmd_token &t) { return t.kind == TOKEN_KEYWORD; });
}

/* True when some line would match both commands, taking each of its words as a keyword in both
 * or as a variable in both: then neither command would be the better match (better_match). */
static bool commands_can_tie(const struct cmd_installed *x, const struct cmd_installed *y)
{
	const struct cmd_token *a = x->tokens, *b = y->tokens;
	size_t na = x->ntokens, nb = y->ntokens;

	for (; na > 0 && nb > 0; a++, b++, na--, nb--) {
		/* .TEXT takes one or more of the other command's words as variables. */
		if (a->kind == TOKEN_TEXT)
			return all_variables(b, nb);
		if (b->kind == TOKEN_TEXT)
			return all_variables(a, na);
		if ((a->kind == TOKEN_KEYWORD) != (b->kind == TOKEN_KEYWORD))
			return false;
		if (a->kind == TOKEN_KEYWORD ? strcmp(a->text, b->text) != 0
		                             : !variables_overlap(a, b))
			return false;
	}
	return na == nb;
}

static struct node_entry *installed_node(int node)
{
	VORN_ASSERT(node >= 0 && node < VTY_NODE_MAX && nodes[node].node);
	return &nodes[node];
}

void install_node(struct cmd_node *node, int (*write)(struct vty *vty))
{
	VORN_ASSERT(node && node->node >= 0 && node->node < VTY_NODE_MAX);
	struct node_entry *entry = &nodes[node->node];
	VORN_ASSERT(!entry->node);
	entry->node = node;
	entry->write = write;
	INIT_LLIST_HEAD(&entry->commands);
}

/* A line that two commands match equally well could only be refused as ambiguous, and a
 * configuration file that worked could start failing when a probe adds a command. Such pairs are
 * a fault of the program, so they are refused here, once, when the second one is installed. */
void install_element(int node, struct cmd_element *cmd)
{
	struct node_entry *entry = installed_node(node);
	VORN_ASSERT(cmd && cmd->string && cmd->func);

	std::string_view syntax = cmd->string;
	struct cmd_installed *ci = talloc_zero(tall_vty_ctx, struct cmd_installed);
	VORN_ASSERT(ci);
	size_t n = for_each_word(syntax, [](size_t, size_t) {});
	ci->tokens = talloc_zero_array(ci, struct cmd_token, n);
	VORN_ASSERT(ci->tokens);

	bool syntax_valid = n > 0;
	for_each_word(syntax, [&](size_t offset, size_t length) {
		bool after_text = ci->ntokens > 0 && ci->tokens[ci->ntokens - 1].kind == TOKEN_TEXT;
		syntax_valid =
		    syntax_valid && !after_text &&
		    parse_token(ci, syntax.substr(offset, length), &ci->tokens[ci->ntokens]);
		ci->ntokens++;
	});
	VORN_ASSERT(syntax_valid);

	struct cmd_installed *other;
	llist_for_each_entry(other, &entry->commands, list)
		VORN_ASSERT(!commands_can_tie(ci, other));
	ci->cmd = cmd;
	llist_add_tail(&ci->list, &entry->commands);
}

/* The token that takes word `i` of a line the command can match: .TEXT takes all the words past
 * the fixed tokens. */
static const struct cmd_token *token_for_word(const struct cmd_installed *ci, size_t i)
{
	return &ci->tokens[std::min(i, ci->ntokens - 1)];
}

static bool token_accepts(const struct cmd_token *tok, const char *word)
{
	struct in_addr addr;
	uint64_t value;

	switch (tok->kind) {
	case TOKEN_KEYWORD:
		return strcmp(word, tok->text) == 0;
	case TOKEN_WORD:
	case TOKEN_TEXT:
		return true;
	case TOKEN_IPV4:
		return inet_pton(AF_INET, word, &addr) == 1;
	case TOKEN_RANGE:
		return parse_decimal(word, tok->hi, &value) && value >= tok->lo;
	}
	return false;
}

/* How the words fit one command: CMD_STATUS_OK when they match it; CMD_STATUS_BAD_ARGUMENT, with
 * the first refused word's index in *bad_word, when every word given matches its keyword but a
 * variable refuses its word; CMD_STATUS_INCOMPLETE when the words are the start of the command. */
static enum cmd_status match_command(const struct cmd_installed *ci, char *const *words, size_t n,
                                     size_t *bad_word)
{
	bool takes_rest = ci->tokens[ci->ntokens - 1].kind == TOKEN_TEXT;
	bool bad = false;

	if (n > ci->ntokens && !takes_rest)
		return CMD_STATUS_NO_MATCH;
	for (size_t i = 0; i < n; i++) {
		const struct cmd_token *tok = token_for_word(ci, i);
		if (token_accepts(tok, words[i]))
			continue;
		if (tok->kind == TOKEN_KEYWORD)
			return CMD_STATUS_NO_MATCH;
		if (!bad)
			*bad_word = i;
		bad = true;
	}
	if (bad)
		return CMD_STATUS_BAD_ARGUMENT;
	return n < ci->ntokens ? CMD_STATUS_INCOMPLETE : CMD_STATUS_OK;
}

/* True when `a` matches the words better than `b`: at the first word that one takes as a keyword
 * and the other as a variable, the keyword wins. install_element keeps out commands that could
 * match a line equally well, so two matching commands always differ in some word. */
static bool better_match(const struct cmd_installed *a, const struct cmd_installed *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		bool a_keyword = token_for_word(a, i)->kind == TOKEN_KEYWORD;
		bool b_keyword = token_for_word(b, i)->kind == TOKEN_KEYWORD;
		if (a_keyword != b_keyword)
			return a_keyword;
	}
	return false;
}

/* Finds the command of `node` for the words: CMD_STATUS_OK with the best match in *found, else
 * the most telling failure: a bad argument (the first installed command with one, in *found and
 * *bad_word), an incomplete command, or no match. */
static enum cmd_status match_node(int node, char *const *words, size_t n,
                                  const struct cmd_installed **found, size_t *bad_word)
{
	const struct cmd_installed *best = nullptr, *bad_cmd = nullptr;
	bool incomplete = false;
	struct cmd_installed *ci;

	llist_for_each_entry(ci, &installed_node(node)->commands, list) {
		size_t bad = 0;
		switch (match_command(ci, words, n, &bad)) {
		case CMD_STATUS_OK:
			if (!best || better_match(ci, best, n))
				best = ci;
			break;
		case CMD_STATUS_BAD_ARGUMENT:
			if (!bad_cmd) {
				bad_cmd = ci;
				*bad_word = bad;
			}
			break;
		case CMD_STATUS_INCOMPLETE:
			incomplete = true;
			break;
		default:
			break;
		}
	}
	if (best || bad_cmd) {
		*found = best ? best : bad_cmd;
		return best ? CMD_STATUS_OK : CMD_STATUS_BAD_ARGUMENT;
	}
	return incomplete ? CMD_STATUS_INCOMPLETE : CMD_STATUS_NO_MATCH;
}

/* Moves the vty to the parent of its node through the application's callback (which returns the
 * node it has set). False at CONFIG_NODE, in a node that is no configuration node, or when the
 * callback leaves the node as it was. */
static bool climb_to_parent(struct vty *vty)
{
	int node = vty->node;

	if (node == CONFIG_NODE || !vty_app.go_parent_cb || !vty_app.is_config_node ||
	    !vty_app.is_config_node(vty, node))
		return false;
	vty_app.go_parent_cb(vty);
	return vty->node != node;
}

/* Runs the matched command's handler with the words of its variable tokens. */
static enum cmd_status run_command(struct vty *vty, const struct cmd_installed *ci, char **words,
                                   size_t n)
{
	const char **argv = talloc_zero_array(words, const char *, n + 1);
	VORN_ASSERT(argv);
	int argc = 0;

	for (size_t i = 0; i < n; i++)
		if (token_for_word(ci, i)->kind != TOKEN_KEYWORD)
			argv[argc++] = words[i];
	return ci->cmd->func(ci->cmd, vty, argc, argv) == CMD_SUCCESS ? CMD_STATUS_OK
	                                                              : CMD_STATUS_FAILED;
}

enum cmd_status cmd_execute(struct vty *vty, const char *line, struct cmd_bad_argument *bad)
{
	std::string_view text = line;
	size_t first = text.find_first_not_of(WHITE_SPACE);
	if (first == text.npos || text[first] == '!' || text[first] == '#')
		return CMD_STATUS_OK;

	/* The words are cut out of a copy of the line, at the same offsets. */
	char *copy = talloc_strdup(tall_vty_ctx, line);
	VORN_ASSERT(copy);
	size_t n = for_each_word(text, [](size_t, size_t) {});
	char **words = talloc_array(copy, char *, n);
	VORN_ASSERT(words);
	size_t i = 0;
	for_each_word(text, [&](size_t offset, size_t length) {
		copy[offset + length] = '\0';
		words[i++] = copy + offset;
	});

	int start_node = vty->node;
	void *start_index = vty->index;
	enum cmd_status failure = CMD_STATUS_NO_MATCH;
	for (int climbs = 0;; climbs++) {
		/* A parent chain longer than the number of nodes must be a loop. */
		VORN_ASSERT(climbs <= VTY_NODE_MAX);
		const struct cmd_installed *ci = nullptr;
		size_t bad_word = 0;
		enum cmd_status status = match_node(vty->node, words, n, &ci, &bad_word);
		if (status == CMD_STATUS_OK) {
			status = run_command(vty, ci, words, n);
			talloc_free(copy);
			return status;
		}
		if (failure == CMD_STATUS_NO_MATCH && status == CMD_STATUS_BAD_ARGUMENT && bad) {
			bad->offset = words[bad_word] - copy;
			bad->length = strlen(words[bad_word]);
			bad->token = token_for_word(ci, bad_word)->text;
		}
		if (failure == CMD_STATUS_NO_MATCH)
			failure = status;
		if (!climb_to_parent(vty))
			break;
	}
	vty->node = start_node;
	vty->index = start_index;
	talloc_free(copy);
	return failure;
}

enum cmd_status vty_execute_line(struct vty *vty, const char *line)
{
	return cmd_execute(vty, line, nullptr);
}

int vty_write_config(FILE *out)
{
	int result = 0;

	for (const struct node_entry &entry : nodes) {
		if (!entry.node || !entry.write)
			continue;
		struct vty vty = {VTY_FILE, entry.node->node, nullptr, out, nullptr};
		int written = entry.write(&vty);
		if (result == 0)
			result = written;
	}
	return result;
}

char *argv_concat(const char **argv, int argc, int shift)
{
	VORN_ASSERT(shift >= 0);
	size_t size = 1; /* the words, a blank after each but the last, and the NUL */
	for (int i = shift; i < argc; i++)
		size += strlen(argv[i]) + (i > shift);

	char *text = talloc_array(nullptr, char, size);
	if (!text)
		return nullptr;
	char *end = text;
	for (int i = shift; i < argc; i++) {
		if (i > shift)
			*end++ = ' ';
		size_t length = strlen(argv[i]);
		memcpy(end, argv[i], length);
		end += length;
	}
	*end = '\0';
	return text;
}
