/* Fuzz target: the Prometheus renderer on arbitrary report trees. The input is a list of steps
 * that build a tree: add a node (under any node, any name, with or without a value, any bytes in
 * both; a taken name is refused), or hang on any node a number figure of any family that is no
 * histogram (with up to three texts of its own), a text figure of any family that takes text
 * (on a node with a value), or a histogram figure of a histogram family. The exposition of the
 * tree is read by a parser of the target's own for the text format 0.0.4: every line a HELP, a
 * TYPE or a sample; one HELP and one TYPE per family before its samples, each family's samples
 * together; valid names and label names; label values valid UTF-8 with only the format's
 * escapes, each the text of a name, value or figure of the tree; numbers as Go's ParseFloat reads
 * them, no timestamps; histograms with ascending buckets up to +Inf, cumulative, then their sum
 * and count; no sample (name and label set) twice. Each figure, counted from the tree by the
 * target, is rendered alone and must give exactly its one sample (a histogram its buckets, sum
 * and count), with the numbers the target works out itself; the whole tree must give those
 * samples grouped by family in the families' order, in tree order, each series once: for the
 * first figure that gives it. */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz_support.h"
#include "report_render.h"
#include "value_node.h"

/* Bounds that keep an input quick: each figure is rendered alone over the whole tree. */
constexpr size_t NODES_MAX = 300;
constexpr size_t FIGURES_MAX = 100;

/* The input read from the front; zero bytes once it is used up. */
struct input_reader {
	const uint8_t *at, *end;

	bool done() const { return at == end; }
	uint8_t byte() { return at == end ? 0 : *at++; }
	/* A text of up to 255 bytes, cut at a NUL byte: the tree takes C strings. */
	std::string text()
	{
		const size_t len = std::min<size_t>(byte(), (size_t)(end - at));
		std::string s(reinterpret_cast<const char *>(at), len);

		at += len;
		return s.substr(0, s.find('\0'));
	}
	/* A number: raw bits, or one of the values that formats get wrong. */
	double number()
	{
		const uint8_t kind = byte();
		uint64_t bits = 0;
		double d;

		switch (kind % 8) {
		case 0:
			for (int i = 0; i < 8; i++)
				bits = bits << 8 | byte();
			memcpy(&d, &bits, sizeof(d));
			return d;
		case 1:
			return (int8_t)byte();
		case 2:
			return kind & 8 ? NAN : -NAN;
		case 3:
			return kind & 8 ? INFINITY : -INFINITY;
		case 4:
			return kind & 8 ? -0.0 : 0x1p53 + 2;
		case 5:
			return (double)(int16_t)(byte() << 8 | byte()) / 100.0;
		case 6:
			return kind & 8 ? 4.9406564584124654e-324 : 1.7976931348623157e308;
		default:
			return (double)(int64_t)((uint64_t)byte() << 56 | (uint64_t)byte() << 48 |
			                         (uint64_t)byte() << 8 | byte());
		}
	}
};

/* One sample that a figure must give: the family's name with `suffix`, an "le" label when
 * `bucket`, and `number`. */
struct expected_sample {
	const char *suffix;
	bool bucket;
	double le;
	double number;
};

/* One figure of the tree as the target sees it: where it hangs, the family its samples land in
 * and the samples. */
struct tree_figure {
	struct value_node *node;
	struct value_figure *figure;
	int family;
	std::vector<struct expected_sample> samples;
};

/* A number in a text, as the number-or-text rule has it: what strtod reads whole, and finite. */
static bool text_is_number(const char *text, double *value)
{
	char *end;

	errno = 0;
	*value = strtod(text, &end);
	return end != text && *end == '\0' && std::isfinite(*value);
}

/* Every figure of the tree under `node`, in tree order: the node's own, then its children's. */
static void collect_figures(struct value_node *node, std::vector<struct tree_figure> &figures)
{
	struct value_node *child;

	for (struct value_figure *f = node->figures; f; f = f->next) {
		struct tree_figure tf = {node, f, f->family, {}};
		double number = f->number;

		if (f->kind == FIGURE_HISTOGRAM) {
			const struct value_histogram *h = &f->histogram;
			uint64_t below = 0;

			for (unsigned int i = 0; i <= h->buckets; i++) {
				below += h->counts[i];
				tf.samples.push_back({"_bucket", true,
				                      i < h->buckets ? h->bounds[i] : INFINITY,
				                      (double)below});
			}
			tf.samples.push_back({"_sum", false, 0, h->sum});
			tf.samples.push_back({"_count", false, 0, (double)below});
			figures.push_back(tf);
			continue;
		}
		if (f->kind == FIGURE_TEXT && !text_is_number(node->value, &number)) {
			tf.family = f->family + 1;
			number = 1;
		}
		tf.samples.push_back({"", false, 0, number});
		figures.push_back(tf);
	}
	llist_for_each_entry(child, &node->children, list)
		collect_figures(child, figures);
}

/* Every name, value and figure text of the tree, as a label shows it: invalid UTF-8 replaced. */
static void collect_texts(const struct value_node *node, std::set<std::string> &texts)
{
	const struct value_node *child;

	texts.insert(fuzz_utf8_replaced(node->name));
	if (node->value)
		texts.insert(fuzz_utf8_replaced(node->value));
	for (const struct value_figure *f = node->figures; f; f = f->next) {
		for (const char *text : f->texts) {
			if (text)
				texts.insert(fuzz_utf8_replaced(text));
		}
	}
	llist_for_each_entry(child, &node->children, list)
		collect_texts(child, texts);
}

/* The exposition as the parser read it. */
struct parsed_sample {
	std::string name;
	std::map<std::string, std::string> labels;
	std::string number_text;
	double number;

	/* The labels but "le": what tells the series of a histogram's samples. */
	std::map<std::string, std::string> series_labels() const
	{
		std::map<std::string, std::string> series = labels;

		series.erase("le");
		return series;
	}
};
struct parsed_family {
	std::string name, help, type;
	std::vector<struct parsed_sample> samples;
};

/* The reason of the first fault the parser met; the exposition is then not used. */
struct parse_state {
	const char *fault = nullptr;
	std::vector<struct parsed_family> families;
};

static bool name_start(char c, bool colon)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

static bool name_char(char c, bool colon)
{
	return name_start(c, colon) || (c >= '0' && c <= '9');
}

/* A metric name (`colon`) or label name at `at`; empty when there is none. */
static std::string read_name(const std::string &line, size_t &at, bool colon)
{
	const size_t start = at;

	if (at < line.size() && name_start(line[at], colon)) {
		while (at < line.size() && name_char(line[at], colon))
			at++;
	}
	return line.substr(start, at - start);
}

static bool iequals(const std::string &a, const char *b)
{
	return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

/* True when `s` has the syntax of a number that Go's ParseFloat reads without an error: a
 * decimal or hexadecimal literal with an optional sign, "inf", "infinity" or "nan" in any case
 * (a sign before the first two only), and not out of range. */
static bool go_float(const std::string &s, double *value)
{
	size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
	const std::string rest = s.substr(i);
	bool hex = false, digits = false;

	if (iequals(rest, "inf") || iequals(rest, "infinity") || (i == 0 && iequals(rest, "nan"))) {
		*value = strtod(s.c_str(), nullptr);
		return true;
	}
	if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
		hex = true;
		i += 2;
	}
	/* Underscores may stand between digits, or after the base prefix, only in a literal with
	 * one. */
	auto digit = [hex](char c) {
		return isdigit((unsigned char)c) || (hex && isxdigit((unsigned char)c));
	};
	bool dot = false;
	char previous = hex ? 'x' : 0;
	for (; i < s.size() && (digit(s[i]) || s[i] == '.' || (hex && s[i] == '_')); i++) {
		if (previous == '_' && !digit(s[i]))
			return false;
		if (s[i] == '.') {
			if (dot)
				return false;
			dot = true;
		}
		if (s[i] == '_' && !digit(previous) && previous != 'x')
			return false;
		digits |= digit(s[i]);
		previous = s[i];
	}
	if (!digits || previous == '_')
		return false;
	if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
		i++;
		if (i < s.size() && (s[i] == '+' || s[i] == '-'))
			i++;
		if (i == s.size() || !isdigit((unsigned char)s[i]))
			return false;
		while (i < s.size() && isdigit((unsigned char)s[i]))
			i++;
	} else if (hex) {
		return false; /* a hexadecimal mantissa needs its exponent */
	}
	if (i != s.size())
		return false;
	std::string plain = s;
	plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
	errno = 0;
	*value = strtod(plain.c_str(), nullptr);
	return !(errno == ERANGE && std::isinf(*value));
}

/* Reads the text of a HELP line, whose only escapes are \\ and \n. */
static const char *read_help(const std::string &escaped, std::string &text)
{
	for (size_t i = 0; i < escaped.size(); i++) {
		if (escaped[i] != '\\') {
			text.push_back(escaped[i]);
			continue;
		}
		if (++i == escaped.size())
			return "a HELP text ends in a backslash";
		if (escaped[i] == 'n')
			text.push_back('\n');
		else if (escaped[i] == '\\')
			text.push_back('\\');
		else
			return "a HELP text has an escape the format does not";
	}
	return fuzz_utf8_valid(text) ? nullptr : "a HELP text is not valid UTF-8";
}

/* Reads a quoted label value at `at` (just after its opening quote) and its closing quote. */
static const char *read_label_value(const std::string &line, size_t &at, std::string &value)
{
	if (const char *why = fuzz_label_value_read(line, at, value))
		return why;
	if (at == line.size())
		return "a label value without its closing quote";
	at++;
	return fuzz_utf8_valid(value) ? nullptr : "a label value is not valid UTF-8";
}

static void skip_blanks(const std::string &line, size_t &at)
{
	while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
		at++;
}

/* Reads a sample line: name, labels, one number, no timestamp. */
static const char *read_sample(const std::string &line, struct parsed_sample &sample)
{
	size_t at = 0;

	sample.name = read_name(line, at, true);
	if (sample.name.empty())
		return "a line that is neither HELP, TYPE nor a sample";
	size_t blank = at;
	skip_blanks(line, at);
	if (at < line.size() && line[at] == '{') {
		at++;
		for (;;) {
			skip_blanks(line, at);
			if (at < line.size() && line[at] == '}')
				break;
			const std::string label = read_name(line, at, false);
			if (label.empty())
				return "a label without a valid name";
			if (label.compare(0, 2, "__") == 0)
				return "a label name with the reserved prefix __";
			skip_blanks(line, at);
			if (at == line.size() || line[at] != '=')
				return "a label name without =";
			at++;
			skip_blanks(line, at);
			if (at == line.size() || line[at] != '"')
				return "a label value without its opening quote";
			at++;
			std::string value;
			if (const char *why = read_label_value(line, at, value))
				return why;
			if (!sample.labels.emplace(label, value).second)
				return "a label name twice in one sample";
			skip_blanks(line, at);
			if (at < line.size() && line[at] == ',') {
				at++;
				continue;
			}
			if (at == line.size() || line[at] != '}')
				return "labels not closed by }";
			break;
		}
		at++;
		blank = at;
		skip_blanks(line, at);
	}
	if (at == blank || at == line.size())
		return "a sample without a number after a blank";
	const size_t number_end = line.find_first_of(" \t", at);
	sample.number_text = line.substr(at, number_end - at);
	if (number_end != std::string::npos)
		return "a sample with a timestamp, or blanks after its number";
	if (!go_float(sample.number_text, &sample.number))
		return "a number that Go's ParseFloat does not read";
	return nullptr;
}

/* Reads a "# HELP" or "# TYPE" line into its family, which it may start. */
static const char *read_header(struct parse_state &state, const std::string &line)
{
	const bool help = line.compare(0, 7, "# HELP ") == 0;
	size_t at = 7;

	if (!help && line.compare(0, 7, "# TYPE ") != 0)
		return "a comment that is neither HELP nor TYPE";
	const std::string name = read_name(line, at, true);
	if (name.empty() || (at < line.size() && line[at] != ' '))
		return "a HELP or TYPE line without a valid name";
	if (state.families.empty() || state.families.back().name != name) {
		if (std::any_of(state.families.begin(), state.families.end(),
		                [&name](const struct parsed_family &f) { return f.name == name; }))
			return "a family's lines apart from each other";
		state.families.push_back({name, "", "", {}});
	}
	struct parsed_family &family = state.families.back();
	if (!family.samples.empty())
		return "a HELP or TYPE line after the family's samples";
	const std::string rest = at < line.size() ? line.substr(at + 1) : "";
	if (help) {
		if (!family.help.empty())
			return "a second HELP line";
		std::string text;
		if (const char *why = read_help(rest, text))
			return why;
		family.help = "#" + text; /* not empty once read, even for an empty text */
		return nullptr;
	}
	if (!family.type.empty())
		return "a second TYPE line";
	if (rest != "counter" && rest != "gauge" && rest != "untyped" && rest != "histogram")
		return "a TYPE other than counter, gauge, untyped or histogram";
	if (rest == "counter" && !name.ends_with("_total"))
		return "a counter whose name does not end in _total";
	family.type = rest;
	return nullptr;
}

/* True when a sample called `name` belongs to `family`: a histogram's samples are its buckets,
 * sum and count. */
static bool of_family(const struct parsed_family &family, const std::string &name)
{
	if (family.type != "histogram")
		return name == family.name;
	return name == family.name + "_bucket" || name == family.name + "_sum" ||
	       name == family.name + "_count";
}

/* What makes the samples of a histogram family no histograms, or null: each series has buckets
 * with ascending "le" bounds up to "+Inf" and counts that never fall, then its sum, then its
 * count, which is the "+Inf" bucket's. */
static const char *histogram_fault(const struct parsed_family &family)
{
	const std::vector<struct parsed_sample> &samples = family.samples;

	for (size_t i = 0; i < samples.size();) {
		const std::map<std::string, std::string> series = samples[i].series_labels();
		double bound = -INFINITY, below = 0;

		for (; i < samples.size() && samples[i].name == family.name + "_bucket"; i++) {
			const auto le = samples[i].labels.find("le");
			double at;

			if (samples[i].series_labels() != series)
				return "a histogram's buckets of two series mixed";
			if (le == samples[i].labels.end() || le->second.empty() ||
			    !go_float(le->second, &at) || !(at > bound))
				return "a histogram's bucket without an ascending le bound";
			if (!(samples[i].number >= below))
				return "a histogram's bucket counts less than the one before";
			bound = at;
			below = samples[i].number;
		}
		if (bound != INFINITY)
			return "a histogram without its +Inf bucket";
		if (i + 2 > samples.size() || samples[i].name != family.name + "_sum" ||
		    samples[i + 1].name != family.name + "_count" || samples[i].labels != series ||
		    samples[i + 1].labels != series)
			return "a histogram's buckets not followed by its sum and count";
		if (samples[i + 1].number != below)
			return "a histogram's count other than its +Inf bucket's";
		i += 2;
	}
	return nullptr;
}

static struct parse_state parse_exposition(const std::string &text)
{
	struct parse_state state;

	if (!text.empty() && text.back() != '\n') {
		state.fault = "the exposition does not end with a line feed";
		return state;
	}
	for (size_t start = 0; start < text.size() && !state.fault;) {
		const size_t end = text.find('\n', start);
		const std::string line = text.substr(start, end - start);
		start = end + 1;

		if (line.compare(0, 1, "#") == 0) {
			state.fault = read_header(state, line);
			continue;
		}
		struct parsed_sample sample;
		if ((state.fault = read_sample(line, sample)))
			break;
		if (state.families.empty() || !of_family(state.families.back(), sample.name))
			state.fault = "a sample apart from its family's HELP and TYPE";
		else if (state.families.back().help.empty() || state.families.back().type.empty())
			state.fault = "a sample before its family's HELP and TYPE";
		else
			state.families.back().samples.push_back(sample);
	}
	std::set<std::pair<std::string, std::map<std::string, std::string>>> samples;
	for (const struct parsed_family &f : state.families) {
		for (const struct parsed_sample &sample : f.samples) {
			if (!state.fault && !samples.emplace(sample.name, sample.labels).second)
				state.fault = "a sample (name and label set) twice";
		}
		if (!state.fault && f.samples.empty())
			state.fault = "a family without samples";
		if (!state.fault && f.type == "histogram")
			state.fault = histogram_fault(f);
	}
	return state;
}

static std::string render(struct value_node *root)
{
	const struct prometheus_options options;
	std::string out;

	report_append_prometheus(out, root, &options);
	return out;
}

static bool same_number(double a, double b)
{
	return (std::isnan(a) && std::isnan(b)) || a == b;
}

static const std::string *input_text;

[[noreturn]] static void fail(const char *what, const std::string &output)
{
	fuzz_fail(what, *input_text, output);
}

/* Checks that `got`, the exposition of one figure alone, holds the samples of `want`. */
static void check_alone(const struct tree_figure &want, const struct parse_state &got,
                        const std::string &out)
{
	if (got.families.size() != 1 || got.families[0].samples.size() != want.samples.size())
		fail("a figure alone gives other samples than its own", out);
	const struct parsed_family &family = got.families[0];
	for (size_t i = 0; i < want.samples.size(); i++) {
		const struct expected_sample &w = want.samples[i];
		const struct parsed_sample &s = family.samples[i];
		const auto le = s.labels.find("le");
		double bound;

		if (s.name != family.name + w.suffix)
			fail("a figure alone gives a sample of another name", out);
		if (s.series_labels() != family.samples[0].series_labels())
			fail("a figure alone gives samples of two series", out);
		if (w.bucket &&
		    (le == s.labels.end() || !go_float(le->second, &bound) || bound != w.le))
			fail("a histogram figure alone gives another bucket bound than its own",
			     out);
		if (!same_number(s.number, w.number))
			fail("a figure alone gives another number than its own", out);
	}
}

/* Checks the exposition of the tree under `root` as the comment at the top says. */
static void check_tree(struct value_node *root)
{
	std::vector<struct tree_figure> figures;
	std::set<std::string> texts;

	collect_figures(root, figures);
	collect_texts(root, texts);

	const std::string whole = render(root);
	const struct parse_state parsed = parse_exposition(whole);
	if (parsed.fault)
		fail(parsed.fault, whole);
	for (const struct parsed_family &f : parsed.families) {
		for (const struct parsed_sample &s : f.samples) {
			for (const auto &label : s.series_labels()) {
				if (!label.second.empty() && !texts.count(label.second))
					fail("a label value that is no text of the tree", whole);
			}
		}
	}

	/* Each figure alone. Every other figure is taken off the tree meanwhile. */
	for (const struct tree_figure &tf : figures)
		tf.node->figures = nullptr;
	std::vector<struct parsed_family> alone(figures.size());
	for (size_t i = 0; i < figures.size(); i++) {
		struct value_figure *next = figures[i].figure->next;

		figures[i].node->figures = figures[i].figure;
		figures[i].figure->next = nullptr;
		const std::string out = render(root);
		figures[i].figure->next = next;
		figures[i].node->figures = nullptr;

		const struct parse_state one = parse_exposition(out);
		if (one.fault)
			fail(one.fault, out);
		check_alone(figures[i], one, out);
		alone[i] = one.families[0];
	}
	/* A node's figures come together in tree order, its first one first. */
	for (const struct tree_figure &tf : figures) {
		if (tf.node->figures == nullptr)
			tf.node->figures = tf.figure;
	}

	/* The whole tree: the figures' samples by family in the families' order, then in tree
	 * order, each series for the first figure that gives it. */
	std::vector<struct parsed_family> expected;
	std::set<std::pair<std::string, std::map<std::string, std::string>>> series;
	for (int family = 0; family <= METRIC_COUNT; family++) {
		for (size_t i = 0; i < figures.size(); i++) {
			const struct parsed_family &one = alone[i];

			if (figures[i].family != family ||
			    !series.emplace(one.name, one.samples[0].series_labels()).second)
				continue;
			if (expected.empty() || expected.back().name != one.name)
				expected.push_back({one.name, one.help, one.type, {}});
			expected.back().samples.insert(expected.back().samples.end(),
			                               one.samples.begin(), one.samples.end());
		}
	}
	if (expected.size() != parsed.families.size())
		fail("the tree gives other families than its figures alone", whole);
	for (size_t f = 0; f < expected.size(); f++) {
		const struct parsed_family &want = expected[f], &got = parsed.families[f];

		if (want.name != got.name || want.help != got.help || want.type != got.type)
			fail("the tree gives its families otherwise than its figures alone", whole);
		if (want.samples.size() != got.samples.size())
			fail(
			    "the tree gives other samples than its figures alone, each series once",
			    whole);
		for (size_t s = 0; s < want.samples.size(); s++) {
			if (want.samples[s].name != got.samples[s].name ||
			    want.samples[s].labels != got.samples[s].labels ||
			    want.samples[s].number_text != got.samples[s].number_text)
				fail("the tree gives other samples than its figures alone, in tree "
				     "order",
				     whole);
		}
	}
}

/* The families that `pick` says yes to, in their order. */
static std::vector<enum hwatch_metric> families_where(bool (*pick)(enum hwatch_metric))
{
	std::vector<enum hwatch_metric> families;

	for (int family = 0; family < METRIC_COUNT; family++) {
		if (pick((enum hwatch_metric)family))
			families.push_back((enum hwatch_metric)family);
	}
	return families;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<enum hwatch_metric> number_families = families_where(
	    [](enum hwatch_metric family) { return !metric_family_is_histogram(family); });
	static const std::vector<enum hwatch_metric> text_families =
	    families_where(metric_family_takes_text);
	static const std::vector<enum hwatch_metric> histogram_families =
	    families_where(metric_family_is_histogram);
	const std::string input(reinterpret_cast<const char *>(data), size);
	struct input_reader in = {data, data + size};
	/* The tree borrows its names and its histograms' bounds: they live as long as the input's
	 * run. */
	std::deque<std::string> names;
	std::deque<std::vector<double>> bounds;
	std::vector<struct value_node *> nodes;
	size_t figures = 0;
	const size_t mark = fuzz_talloc_mark();

	input_text = &input;
	nodes.push_back(value_node_add(nullptr, "root", nullptr));
	while (!in.done() && nodes.size() < NODES_MAX && figures < FIGURES_MAX) {
		const uint8_t step = in.byte();
		struct value_node *node = nodes[in.byte() % nodes.size()];

		switch (step % 4) {
		case 0: {
			const char *name = names.emplace_back(in.text()).c_str();
			const bool with_value = in.byte() & 1;
			const std::string value = with_value ? in.text() : "";
			struct value_node *child =
			    value_node_add(node, name, with_value ? value.c_str() : nullptr);
			if (child)
				nodes.push_back(child);
			break;
		}
		case 1: {
			const enum hwatch_metric family =
			    number_families[in.byte() % number_families.size()];
			const double number = in.number();
			std::string texts[VALUE_FIGURE_TEXTS];
			const unsigned int count = in.byte() % (VALUE_FIGURE_TEXTS + 1);
			for (unsigned int i = 0; i < count; i++)
				texts[i] = in.text();
			value_node_figure_labelled(node, family, number,
			                           count > 0 ? texts[0].c_str() : nullptr,
			                           count > 1 ? texts[1].c_str() : nullptr,
			                           count > 2 ? texts[2].c_str() : nullptr);
			figures++;
			break;
		}
		case 2: {
			const enum hwatch_metric family =
			    text_families[in.byte() % text_families.size()];
			if (node->value) {
				value_node_figure_text(node, family);
				figures++;
			}
			break;
		}
		default: {
			/* Ascending finite bounds, as the program's own are. */
			const enum hwatch_metric family =
			    histogram_families[in.byte() % histogram_families.size()];
			std::vector<double> &ascending = bounds.emplace_back();
			for (unsigned int i = in.byte() % 6; i > 0; i--) {
				const double bound = in.number();
				if (std::isfinite(bound))
					ascending.push_back(bound);
			}
			std::sort(ascending.begin(), ascending.end());
			ascending.erase(std::unique(ascending.begin(), ascending.end()),
			                ascending.end());
			std::vector<uint64_t> counts(ascending.size() + 1);
			for (uint64_t &count : counts)
				count = (uint64_t)in.byte() << 24 | (uint64_t)in.byte() << 8 |
				        in.byte();
			const struct value_histogram histogram = {ascending.data(),
			                                          (unsigned int)ascending.size(),
			                                          counts.data(), in.number()};
			value_node_figure_histogram(node, family, &histogram);
			figures++;
			break;
		}
		}
	}
	check_tree(nodes[0]);
	value_node_del(nodes[0]);
	fuzz_talloc_check(mark, "fuzz_prometheus");
	return 0;
}
