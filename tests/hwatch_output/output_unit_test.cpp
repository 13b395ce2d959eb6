/* Tests of the report formats: escaping of names and values for JSON and for Prometheus labels,
 * the JSON line of a tree, the metrics file's numbers and its options, and the man page's list of
 * its families. */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <regex>
#include <string>

#include "probe_test.h"
#include "report_render.h"
#include "tempdir.h"
#include "report_sink.h"
#include "value_node.h"

namespace
{

struct escape_case {
	const char *why;
	std::string in;
	std::string json;  /* between the quotes of a JSON string */
	std::string label; /* between the quotes of a Prometheus label value */
};

const std::string fffd = "\xef\xbf\xbd";

const escape_case escape_cases[] = {
    {"plain text stays", "eth0 up", "eth0 up", "eth0 up"},
    {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
    {"newline: JSON as a control byte, label as \\n", "a\nb", "a\\u000ab", "a\\nb"},
    {"tab, carriage return and ESC", "\t\r\x1b[1m", "\\u0009\\u000d\\u001b[1m", "\t\r\x1b[1m"},
    {"byte 1 and DEL", "\x01\x7f", "\\u0001\x7f", "\x01\x7f"},
    {"valid two-, three- and four-byte sequences stay", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"a lone continuation byte", "a\x80z", "a" + fffd + "z", "a" + fffd + "z"},
    {"bytes that never start a sequence", "\xc0\xc1\xf5\xff", fffd + fffd + fffd + fffd,
     fffd + fffd + fffd + fffd},
    {"a truncated sequence is one replacement", "\xe2\x82(", fffd + "(", fffd + "("},
    {"a truncated sequence at the end", "x\xf0\x9f\x98", "x" + fffd, "x" + fffd},
    {"overlong form of '/'", "\xe0\x80\xaf", fffd + fffd + fffd, fffd + fffd + fffd},
    {"UTF-16 surrogate", "\xed\xa0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
    {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
    {"empty text", "", "", ""},
};

TEST(Escape, JsonAndPrometheusLabelTable)
{
	for (const escape_case &c : escape_cases) {
		std::string json, label;

		text_escape_append(json, c.in.c_str(), ESCAPE_JSON);
		text_escape_append(label, c.in.c_str(), ESCAPE_PROM_LABEL);
		EXPECT_EQ(json, c.json) << c.why;
		EXPECT_EQ(label, c.label) << c.why;
	}
}

TEST(Json, TreeIsOneLineInReportOrderWithTheCycleStart)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *sys = value_node_add(root, "sysinfo", nullptr);
	value_node_add(sys, "load", "0.10/0.20/0.30");
	value_node_add(value_node_add(root, "empty", nullptr), "inner", nullptr);
	struct value_node *leaf = value_node_add(root, "na\"me", "v\\al");
	value_node_add(leaf, "hidden", "as in the text report");
	const struct timespec began = {1797859219, 36999999};
	std::string out;

	report_append_json(out, root, &began);
	EXPECT_EQ(out, "{\"time\":\"2026-12-21T13:20:19.036Z\",\"root\":{\"sysinfo\":{\"load\":"
	               "\"0.10/0.20/0.30\"},\"empty\":{\"inner\":{}},\"na\\\"me\":\"v\\\\al\"}}\n");
	value_node_del(root);
}

TEST(Json, LateNodesAreNamedByTheirPathsAfterTheTree)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *cmds = value_node_add(root, "shellcmd", nullptr);
	value_node_add(cmds, "fast", "1");
	value_node_mark_late(value_node_add(cmds, "sl\"ow", "<PENDING>"));
	value_node_mark_late(value_node_add(root, "gw1", nullptr));
	value_node_mark_late(nullptr);
	const struct timespec began = {1797859219, 0};
	std::string out;

	report_append_json(out, root, &began);
	EXPECT_EQ(out, "{\"time\":\"2026-12-21T13:20:19.000Z\",\"root\":{\"shellcmd\":{\"fast\":"
	               "\"1\",\"sl\\\"ow\":\"<PENDING>\"},\"gw1\":{}},\"late\":[[\"shellcmd\","
	               "\"sl\\\"ow\"],[\"gw1\"]]}\n");
	EXPECT_EQ(report_text(root),
	          "root\n  shellcmd\n    fast: 1\n    sl\"ow: <PENDING>\n  gw1\n")
	    << "the text report shows the values alone";
	value_node_del(root);
}

/* One fixed tree through the three renderers: each figure becomes exactly one sample, labelled
 * from the tree, and a label holds its text escaped as the JSON string of the same text is, but
 * for the newline. */
TEST(Renderers, OneTreeGivesEachFigureOnceAndLabelsEscapeAsJsonStrings)
{
	const std::string odd = "a\"b\\c\nd\xff";
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *devices = value_node_add(root, "netdev", nullptr);
	struct value_node *files = value_node_add(root, "file", nullptr);
	struct value_node *client = value_node_add(root, "gw\"1", nullptr);

	for (int answer = 0; answer < 2; answer++) {
		/* The same link answered twice: the second answer's leaves are refused. */
		struct value_node *dev = value_node_find_or_add(devices, "va");
		value_node_add(dev, "hwaddr", "00:1b:21:0a:ff:03");
		value_node_figure(value_node_add(dev, "up", "true"), METRIC_NETDEV_UP, 1);
		value_node_figure(dev, METRIC_NETDEV_INFO, 1);
	}
	value_node_figure_text(value_node_add(files, "f1", "42"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(files, "f2", odd.c_str()), METRIC_FILE_VALUE);
	value_node_figure(client, METRIC_CTRL_UP, 1);
	value_node_figure_text(value_node_add(client, "x", "0x10"), METRIC_CTRL_VALUE);
	value_node_figure_text(value_node_add(client, "y", "42\r"), METRIC_CTRL_VALUE);
	static const double bounds[] = {0.001, 0.01};
	uint64_t counts[] = {2, 1, 1};
	const struct value_histogram rtt = {bounds, 2, counts, 0.5};
	struct value_node *host =
	    value_node_add(value_node_add(root, "ping", nullptr), "h", nullptr);
	value_node_figure_histogram(host, METRIC_PING_RTT, &rtt);
	counts[0] = 7; /* the figure has its own copy */
	value_node_figure(root, METRIC_REPORT_DURATION, 0.25);
	value_node_figure_labelled(root, METRIC_BUILD_INFO, 1, "1.0\"rc");

	EXPECT_EQ(report_samples(root),
	          "hostwatch_netdev_up{device=\"va\"} 1\n"
	          "hostwatch_netdev_info{device=\"va\",hwaddr=\"00:1b:21:0a:ff:03\",ip=\"\"} 1\n"
	          "hostwatch_ping_rtt_seconds_bucket{host=\"h\",le=\"0.001\"} 2\n"
	          "hostwatch_ping_rtt_seconds_bucket{host=\"h\",le=\"0.01\"} 3\n"
	          "hostwatch_ping_rtt_seconds_bucket{host=\"h\",le=\"+Inf\"} 4\n"
	          "hostwatch_ping_rtt_seconds_sum{host=\"h\"} 0.5\n"
	          "hostwatch_ping_rtt_seconds_count{host=\"h\"} 4\n"
	          "hostwatch_ctrl_up{client=\"gw\\\"1\"} 1\n"
	          "hostwatch_ctrl_value{client=\"gw\\\"1\",variable=\"x\"} 16\n"
	          "hostwatch_ctrl_info{client=\"gw\\\"1\",variable=\"y\",value=\"42\r\"} 1\n"
	          "hostwatch_file_value{name=\"f1\"} 42\n"
	          "hostwatch_file_info{name=\"f2\",value=\"a\\\"b\\\\c\\nd\xef\xbf\xbd\"} 1\n"
	          "hostwatch_report_duration_seconds 0.25\n"
	          "hostwatch_build_info{version=\"1.0\\\"rc\"} 1\n");

	const struct timespec began = {0, 0};
	std::string json;
	report_append_json(json, root, &began);
	EXPECT_NE(json.find("\"f2\":\"a\\\"b\\\\c\\u000ad\xef\xbf\xbd\""), std::string::npos)
	    << json;
	EXPECT_EQ(report_text(root), "root\n"
	                             "  netdev\n"
	                             "    va\n"
	                             "      hwaddr: 00:1b:21:0a:ff:03\n"
	                             "      up: true\n"
	                             "  file\n"
	                             "    f1: 42\n"
	                             "    f2: " +
	                                 odd +
	                                 "\n"
	                                 "  gw\"1\n"
	                                 "    x: 0x10\n"
	                                 "    y: 42\r\n"
	                                 "  ping\n"
	                                 "    h\n");
	value_node_del(root);
}

/* Figures that give the same series (name and labels) give one sample, the first one's: names
 * that differ only in invalid UTF-8, a family without labels on two nodes, and a text figure
 * beside a figure of its info family on one node. */
TEST(Renderers, ASeriesIsWrittenOnceForTheFirstFigureThatGivesIt)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *files = value_node_add(root, "file", nullptr);
	struct value_node *commands = value_node_add(root, "shellcmd", nullptr);

	value_node_figure_text(value_node_add(files, "a\xff", "1"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(files, "a\xfe", "2"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(files, "a\xef\xbf\xbd", "3"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(files, "b", "4"), METRIC_FILE_VALUE);
	value_node_figure(files, METRIC_LOAD1, 0.5);
	value_node_figure(commands, METRIC_LOAD1, 0.25);
	struct value_node *word = value_node_add(commands, "w", "word");
	value_node_figure_text(word, METRIC_SHELLCMD_VALUE);
	value_node_figure(word, METRIC_SHELLCMD_INFO, 2);

	EXPECT_EQ(report_samples(root), "hostwatch_load1 0.5\n"
	                                "hostwatch_file_value{name=\"a\xef\xbf\xbd\"} 1\n"
	                                "hostwatch_file_value{name=\"b\"} 4\n"
	                                "hostwatch_shellcmd_info{name=\"w\",value=\"word\"} 1\n");
	value_node_del(root);
}

/* Constant labels follow each sample's own labels, a histogram's "le" last, escaped as labels
 * are; a sample without labels of its own gets them alone. */
TEST(Renderers, ConstantLabelsGoOnEverySample)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *host =
	    value_node_add(value_node_add(root, "ping", nullptr), "h", nullptr);
	static const double bounds[] = {0.001};
	uint64_t counts[] = {1, 0};
	const struct value_histogram rtt = {bounds, 1, counts, 0.0005};
	const struct metric_constant_label labels[] = {{"instance", "a"}, {"site", "b\"\n"}};
	struct prometheus_options options;

	options.constant_labels = labels;
	options.constant_label_count = 2;
	value_node_figure_histogram(host, METRIC_PING_RTT, &rtt);
	value_node_figure(root, METRIC_LOAD1, 0.5);
	EXPECT_EQ(
	    report_samples(root, options),
	    "hostwatch_load1{instance=\"a\",site=\"b\\\"\\n\"} 0.5\n"
	    "hostwatch_ping_rtt_seconds_bucket{host=\"h\",instance=\"a\",site=\"b\\\"\\n\","
	    "le=\"0.001\"} 1\n"
	    "hostwatch_ping_rtt_seconds_bucket{host=\"h\",instance=\"a\",site=\"b\\\"\\n\","
	    "le=\"+Inf\"} 1\n"
	    "hostwatch_ping_rtt_seconds_sum{host=\"h\",instance=\"a\",site=\"b\\\"\\n\"} "
	    "0.0005\n"
	    "hostwatch_ping_rtt_seconds_count{host=\"h\",instance=\"a\",site=\"b\\\"\\n\"} 1\n");
	EXPECT_TRUE(metric_label_name_is_taken("device"));
	EXPECT_TRUE(metric_label_name_is_taken("le"));
	EXPECT_FALSE(metric_label_name_is_taken("instance"));
	value_node_del(root);
}

/* Without text values the info samples of the texts that are not numbers go, and with them their
 * families' HELP and TYPE lines; the texts that are numbers and the info families of other figures
 * stay. */
TEST(Renderers, WithoutTextValuesOnlyTheInfoSamplesOfTextsGo)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	struct value_node *dev =
	    value_node_add(value_node_add(root, "netdev", nullptr), "lo", nullptr);
	struct value_node *client = value_node_add(root, "gw1", nullptr);
	struct value_node *files = value_node_add(root, "file", nullptr);
	struct value_node *commands = value_node_add(root, "shellcmd", nullptr);

	value_node_figure(dev, METRIC_NETDEV_INFO, 1);
	value_node_figure_text(value_node_add(client, "temp", "21.5"), METRIC_CTRL_VALUE);
	value_node_figure_text(value_node_add(client, "mode", "auto"), METRIC_CTRL_VALUE);
	value_node_figure_text(value_node_add(files, "count", "42"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(files, "word", "hello"), METRIC_FILE_VALUE);
	value_node_figure_text(value_node_add(commands, "now", "12:00:01"), METRIC_SHELLCMD_VALUE);
	value_node_figure_text(value_node_add(commands, "answer", "7"), METRIC_SHELLCMD_VALUE);
	const std::string numbers = "hostwatch_netdev_info{device=\"lo\",hwaddr=\"\",ip=\"\"} 1\n"
	                            "hostwatch_ctrl_value{client=\"gw1\",variable=\"temp\"} 21.5\n";
	struct prometheus_options without_texts;
	without_texts.text_values = false;
	std::string exposition;

	EXPECT_EQ(report_samples(root),
	          numbers +
	              "hostwatch_ctrl_info{client=\"gw1\",variable=\"mode\",value=\"auto\"} 1\n"
	              "hostwatch_file_value{name=\"count\"} 42\n"
	              "hostwatch_file_info{name=\"word\",value=\"hello\"} 1\n"
	              "hostwatch_shellcmd_value{name=\"answer\"} 7\n"
	              "hostwatch_shellcmd_info{name=\"now\",value=\"12:00:01\"} 1\n");
	EXPECT_EQ(report_samples(root, without_texts),
	          numbers + "hostwatch_file_value{name=\"count\"} 42\n"
	                    "hostwatch_shellcmd_value{name=\"answer\"} 7\n");
	report_append_prometheus(exposition, root, &without_texts);
	for (const char *family :
	     {"hostwatch_ctrl_info", "hostwatch_file_info", "hostwatch_shellcmd_info"})
		EXPECT_EQ(exposition.find(family), std::string::npos) << family << " in:\n"
		                                                      << exposition;
	value_node_del(root);
}

/* The renderer's defaults. */
const struct prometheus_options no_options;

/* A tree whose one figure is the 1-minute load `load`. */
struct value_node *load_tree(double load)
{
	struct value_node *root = value_node_add(nullptr, "root", nullptr);

	value_node_figure(root, METRIC_LOAD1, load);
	return root;
}

/* With -L every cycle's exposition is kept for the endpoint. One that a reply still holds stays
 * as it was while the next cycle renders into a buffer of its own; a buffer that nobody holds any
 * more takes the next exposition. */
TEST(Metrics, TheLatestExpositionIsKeptAndOneHeldStaysWhole)
{
	const char *const listen_address = hwatch_options.listen_address;
	hwatch_options.listen_address = "127.0.0.1:9642";
	for (const double load : {0.5, 0.75, 1.0}) {
		struct value_node *root = load_tree(load);
		ASSERT_EQ(hwatch_metrics_write(root, &no_options), 0);
		value_node_del(root);
	}
	std::shared_ptr<const std::string> held = hwatch_metrics_latest();
	ASSERT_TRUE(held);
	const std::string first = *held;
	EXPECT_NE(first.find("\nhostwatch_load1 1\n"), std::string::npos) << first;

	struct value_node *root = load_tree(2.5);
	ASSERT_EQ(hwatch_metrics_write(root, &no_options), 0);
	value_node_del(root);
	EXPECT_EQ(*held, first);
	EXPECT_NE(hwatch_metrics_latest()->find("\nhostwatch_load1 2.5\n"), std::string::npos);

	held.reset();
	const std::string *const unheld = hwatch_metrics_latest().get();
	root = load_tree(3);
	ASSERT_EQ(hwatch_metrics_write(root, &no_options), 0);
	value_node_del(root);
	EXPECT_EQ(hwatch_metrics_latest().get(), unheld);
	EXPECT_NE(hwatch_metrics_latest()->find("\nhostwatch_load1 3\n"), std::string::npos);
	hwatch_options.listen_address = listen_address;
}

TEST(Metrics, NumbersReadBackExactly)
{
	const struct {
		double value;
		const char *text;
	} cases[] = {
	    {0, "0"},
	    {1, "1"},
	    {25273032704.0, "25273032704"},
	    {0.000123, "0.000123"},
	    {2.896484375, "2.896484375"},
	    {-3.5, "-3.5"},
	    {1797859219.636, "1797859219.636"},
	    {std::numeric_limits<double>::infinity(), "+Inf"},
	    {-std::numeric_limits<double>::infinity(), "-Inf"},
	    {std::nan(""), "NaN"},
	};

	for (const auto &c : cases) {
		std::string out;
		metric_number_append(out, c.value);
		EXPECT_EQ(out, c.text);
	}
}

TEST(Metrics, TextIsANumberOnlyWhenStrtodReadsItWholeAndFinite)
{
	const struct {
		const char *text;
		bool number;
		double value;
		const char *why;
	} cases[] = {
	    {"42", true, 42, "integer"},
	    {"-1.5e3", true, -1500, "exponent"},
	    {"0x10", true, 16, "hexadecimal, as strtod reads it"},
	    {"", false, 0, "empty"},
	    {"42 ms", false, 0, "trailing text"},
	    {"42\r", false, 0, "a carriage return left by the file"},
	    {"nan", false, 0, "not finite"},
	    {"inf", false, 0, "not finite"},
	    {"1e999", false, 0, "overflows to infinity"},
	    {"<EMPTY>", false, 0, "a marker"},
	};

	for (const auto &c : cases) {
		double value = 0;
		EXPECT_EQ(metric_text_number(c.text, &value), c.number) << c.why;
		if (c.number) {
			EXPECT_EQ(value, c.value) << c.why;
		}
	}
}

/* "name type" and the label names of each family as the renderer writes a figure of it: a number
 * figure with texts of its own, a histogram, a text that is a number, or one that is none (for
 * an info family). */
std::map<std::string, std::string> rendered_families()
{
	static const std::regex type_line("^# TYPE (\\S+) (\\S+)$", std::regex::multiline);
	static const std::regex label_name("([a-z_]+)=\"");
	std::map<std::string, std::string> families;
	uint64_t counts[2] = {1, 0};
	const double bound = 1;
	const struct value_histogram histogram = {&bound, 1, counts, 0.5};

	for (int i = 0; i < METRIC_COUNT; i++) {
		const auto family = static_cast<enum hwatch_metric>(i);
		const bool info = i > 0 && metric_family_takes_text((enum hwatch_metric)(i - 1));
		struct value_node *root = value_node_add(nullptr, "root", nullptr);
		struct value_node *node =
		    value_node_add(value_node_add(root, "p", nullptr), "n", info ? "text" : "1");

		if (info)
			value_node_figure_text(node, (enum hwatch_metric)(i - 1));
		else if (metric_family_takes_text(family))
			value_node_figure_text(node, family);
		else if (metric_family_is_histogram(family))
			value_node_figure_histogram(node, family, &histogram);
		else
			value_node_figure_labelled(node, family, 1, "a", "b", "c");
		std::string exposition;
		const struct prometheus_options options;
		report_append_prometheus(exposition, root, &options);
		value_node_del(root);

		std::smatch type;
		EXPECT_TRUE(std::regex_search(exposition, type, type_line)) << i << exposition;
		/* The labels of the last sample (a histogram's _count, without "le"). */
		const size_t last = exposition.rfind('\n', exposition.size() - 2) + 1;
		const std::string sample = exposition.substr(last);
		std::string labels;
		for (std::sregex_iterator it(sample.begin(), sample.end(), label_name), end;
		     it != end; ++it)
			labels += (labels.empty() ? "" : ",") + (*it)[1].str();
		families[type[1]] = type[2].str() + (labels.empty() ? "" : " {" + labels + "}");
	}
	return families;
}

/* The families as hostwatch(8) lists them in PROMETHEUS METRICS, each on a tag line
 * `.BR name{labels} " type"`, the same way. */
std::map<std::string, std::string> man_page_families(const std::string &page)
{
	static const std::regex tag(
	    "^\\.BR (hostwatch_[a-z0-9_]+)(\\{([a-z_,]*)\\})? \" ([a-z]+)\"$",
	    std::regex::multiline);
	const size_t start = page.find("\n.SH PROMETHEUS METRICS\n");
	const size_t end = page.find("\n.SH ", start + 1);
	const std::string section = page.substr(start, end - start);
	std::map<std::string, std::string> families;

	EXPECT_NE(start, std::string::npos);
	for (std::sregex_iterator it(section.begin(), section.end(), tag), end_; it != end_; ++it) {
		const std::string labels = (*it)[3];
		EXPECT_TRUE(families
		                .emplace((*it)[1], (*it)[4].str() +
		                                       (labels.empty() ? "" : " {" + labels + "}"))
		                .second)
		    << (*it)[1] << " is listed twice";
	}
	return families;
}

/* Every family that the renderer writes is in the man page with its type and labels, and the
 * man page lists no other. */
TEST(Metrics, ManPageListsEveryFamilyWithItsTypeAndLabels)
{
	const std::string page = read_file(HOSTWATCH_MAN_PAGE);
	ASSERT_FALSE(page.empty()) << HOSTWATCH_MAN_PAGE;
	const std::map<std::string, std::string> rendered = rendered_families();

	EXPECT_EQ(rendered.size(), (size_t)METRIC_COUNT) << "one family per name";
	EXPECT_EQ(man_page_families(page), rendered);
}

} // namespace
