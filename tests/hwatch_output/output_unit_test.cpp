/* Tests of the report formats: escaping of names and values for JSON and for Prometheus labels,
 * the JSON line of a tree, and the numbers of the metrics file. */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "hwatch_metrics.h"
#include "hwatch_output.h"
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

} // namespace
