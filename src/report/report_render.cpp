/* The renderers of a finished report tree. The text report and the JSON line render its names
 * and values; the Prometheus exposition renders its figures, each labelled from the tree as its
 * family says, so that every output shows the one fact the probe hung there. */
#include "report_render.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "value_node.h"
#include "vorn/escape.h"
#include "vorn/linuxlist.h"

/* The escape of one ASCII byte in `style`, or null when it stands as it is. */
static const char *ascii_escape(unsigned char c, enum text_escape_style style, char (&buf)[8])
{
	if (c == '"')
		return "\\\"";
	if (c == '\\')
		return "\\\\";
	if (style == ESCAPE_PROM_LABEL)
		return c == '\n' ? "\\n" : nullptr;
	if (c >= 0x20)
		return nullptr;
	snprintf(buf, sizeof(buf), "\\u%04x", c);
	return buf;
}

void text_escape_append(std::string &out, const char *text, enum text_escape_style style)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);

	while (*s) {
		const unsigned char *plain = s;
		size_t bad, len;
		char buf[8];

		/* Printable ASCII other than the quote and the backslash stands as it is in every
		 * style: most names and values are nothing else, and go in one piece. */
		while (*s >= 0x20 && *s < 0x80 && *s != '"' && *s != '\\')
			s++;
		out.append(reinterpret_cast<const char *>(plain), (size_t)(s - plain));
		if (!*s)
			break;
		len = vorn_utf8_sequence(s, SIZE_MAX, &bad);

		if (len == 0) {
			out.append("\xef\xbf\xbd");
			s += bad;
		} else if (len == 1) {
			const char *escape = ascii_escape(*s, style, buf);

			if (escape)
				out.append(escape);
			else
				out.push_back((char)*s);
			s++;
		} else {
			out.append(reinterpret_cast<const char *>(s), len);
			s += len;
		}
	}
}

void report_append_text(std::string &out, const struct value_node *node, unsigned int indent)
{
	const struct value_node *child;

	out.append(indent, ' ');
	out.append(node->name);
	if (node->value) {
		out.append(": ");
		out.append(node->value);
		out.push_back('\n');
		return;
	}
	out.push_back('\n');
	llist_for_each_entry(child, &node->children, list)
		report_append_text(out, child, indent + 2);
}

static void append_json_string(std::string &out, const char *text)
{
	out.push_back('"');
	text_escape_append(out, text, ESCAPE_JSON);
	out.push_back('"');
}

/* A node with a value is a string, one without an object of its children. */
static void append_json_value(std::string &out, const struct value_node *node)
{
	const struct value_node *child;
	bool first = true;

	if (node->value) {
		append_json_string(out, node->value);
		return;
	}
	out.push_back('{');
	llist_for_each_entry(child, &node->children, list) {
		if (!first)
			out.push_back(',');
		first = false;
		append_json_string(out, child->name);
		out.push_back(':');
		append_json_value(out, child);
	}
	out.push_back('}');
}

void report_append_json(std::string &out, const struct value_node *root,
                        const struct timespec *began)
{
	char stamp[48];
	struct tm tm;

	gmtime_r(&began->tv_sec, &tm);
	strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(stamp + strlen(stamp), sizeof(stamp) - strlen(stamp), ".%03ldZ",
	         began->tv_nsec / 1000000);
	out.append("{\"time\":\"");
	out.append(stamp);
	out.append("\",\"root\":");
	append_json_value(out, root);
	out.append("}\n");
}

/* Where a label's value comes from, seen from the node that carries the figure. */
enum metric_label_source {
	LABEL_NODE,   /* the node's name */
	LABEL_PARENT, /* its parent's name */
	LABEL_CHILD,  /* the text of its child `child`, "" without one */
	LABEL_TEXT,   /* its own text */
};

struct metric_label {
	const char *name; /* null after the last label */
	enum metric_label_source from;
	const char *child; /* for LABEL_CHILD */
};

struct metric_family {
	const char *name;
	const char *type;
	const char *help;
	struct metric_label labels[4];
};

static const struct metric_family families[METRIC_COUNT] = {
    {"hostwatch_load1", "gauge", "Load average over 1 minute.", {}},
    {"hostwatch_load5", "gauge", "Load average over 5 minutes.", {}},
    {"hostwatch_load15", "gauge", "Load average over 15 minutes.", {}},
    {"hostwatch_memory_total_bytes", "gauge", "Total usable main memory.", {}},
    {"hostwatch_memory_free_bytes", "gauge", "Free main memory.", {}},
    {"hostwatch_memory_shared_bytes", "gauge", "Shared main memory.", {}},
    {"hostwatch_uptime_seconds", "gauge", "Time since the host booted.", {}},
    {"hostwatch_netdev_up",
     "gauge",
     "1 when the network device is up.",
     {{"device", LABEL_PARENT, nullptr}}},
    {"hostwatch_netdev_running",
     "gauge",
     "1 when the network device is running.",
     {{"device", LABEL_PARENT, nullptr}}},
    {"hostwatch_netdev_info",
     "gauge",
     "Hardware address and first IPv4 address of the network device.",
     {{"device", LABEL_NODE, nullptr},
      {"hwaddr", LABEL_CHILD, "hwaddr"},
      {"ip", LABEL_CHILD, "ip"}}},
    {"hostwatch_ping_sent_total",
     "counter",
     "ICMP echo requests sent to the host.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_dropped_total",
     "counter",
     "ICMP echo requests to the host that got no reply.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_latency_seconds",
     "gauge",
     "Latency of the latest reply.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_ttl", "gauge", "TTL of the latest reply.", {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_openvpn_connected",
     "gauge",
     "1 while the OpenVPN management interface is connected.",
     {{"server", LABEL_NODE, nullptr}}},
    {"hostwatch_openvpn_info",
     "gauge",
     "State of the OpenVPN daemon as its management interface last told it.",
     {{"server", LABEL_NODE, nullptr},
      {"status", LABEL_CHILD, "status"},
      {"tunnel", LABEL_CHILD, "tunnel"},
      {"remote", LABEL_CHILD, "remote"}}},
    {"hostwatch_ctrl_up",
     "gauge",
     "1 when this cycle's CTRL transactions with the client succeeded.",
     {{"client", LABEL_NODE, nullptr}}},
    {"hostwatch_ctrl_value",
     "gauge",
     "Numeric CTRL variable.",
     {{"client", LABEL_PARENT, nullptr}, {"variable", LABEL_NODE, nullptr}}},
    {"hostwatch_ctrl_info",
     "gauge",
     "Text CTRL variable.",
     {{"client", LABEL_PARENT, nullptr},
      {"variable", LABEL_NODE, nullptr},
      {"value", LABEL_TEXT, nullptr}}},
    {"hostwatch_file_value",
     "gauge",
     "Numeric first line of a watched file.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_file_info",
     "gauge",
     "Text first line of a watched file.",
     {{"name", LABEL_NODE, nullptr}, {"value", LABEL_TEXT, nullptr}}},
    {"hostwatch_shellcmd_value",
     "gauge",
     "Numeric output of a shell command.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_info",
     "gauge",
     "Text output of a shell command.",
     {{"name", LABEL_NODE, nullptr}, {"value", LABEL_TEXT, nullptr}}},
    {"hostwatch_report_timestamp_seconds", "gauge", "When the report's cycle began.", {}},
    {"hostwatch_report_duration_seconds", "gauge", "How long the report's probes took.", {}},
};

void metric_number_append(std::string &out, double value)
{
	char buf[32];

	if (std::isnan(value)) {
		out.append("NaN");
		return;
	}
	if (std::isinf(value)) {
		out.append(value > 0 ? "+Inf" : "-Inf");
		return;
	}
	/* Most figures are whole numbers (bytes, counts, flags), which integer conversion writes
	 * far faster. Any other gets the fewest significant digits (15 to 17) that read back as the
	 * same double: printf's conversion, since the library's shortest-form conversion of a
	 * double would link the floating-point environment library and half a megabyte of
	 * resident pages into the monitor. */
	if (value == std::trunc(value) && std::fabs(value) < 0x1p53) {
		const std::to_chars_result r =
		    std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(value));
		out.append(buf, r.ptr);
		return;
	}
	int len = 0;
	for (int digits = 15; digits <= 17; digits++) {
		len = snprintf(buf, sizeof(buf), "%.*g", digits, value);
		if (strtod(buf, nullptr) == value)
			break;
	}
	out.append(buf, static_cast<size_t>(len));
}

bool metric_text_number(const char *text, double *value)
{
	char *end;

	*value = strtod(text, &end);
	return end != text && *end == '\0' && std::isfinite(*value);
}

/* The value of `label` for a figure on `node`. */
static const char *label_value(const struct value_node *node, const struct metric_label *label)
{
	const struct value_node *child;

	switch (label->from) {
	case LABEL_NODE:
		return node->name;
	case LABEL_PARENT:
		return node->parent ? node->parent->name : "";
	case LABEL_CHILD:
		child = value_node_find(node, label->child);
		return child && child->value ? child->value : "";
	case LABEL_TEXT:
		return node->value ? node->value : "";
	}
	return "";
}

/* The sample lines of each family, gathered in tree order, and the series (name and labels) that
 * they hold; kept across cycles, so that their memory is allocated once. */
static std::string family_samples[METRIC_COUNT];
static std::unordered_set<std::string> series_written;

/* Appends the sample of `family` for a figure on `node` to the family's lines, unless an earlier
 * figure gave its series. */
static void sample_add(enum hwatch_metric family, const struct value_node *node, double number)
{
	const struct metric_family *f = &families[family];
	std::string &out = family_samples[family];
	const size_t start = out.size();

	out.append(f->name);
	for (size_t i = 0; i < 4 && f->labels[i].name; i++) {
		out.push_back(i == 0 ? '{' : ',');
		out.append(f->labels[i].name);
		out.append("=\"");
		text_escape_append(out, label_value(node, &f->labels[i]), ESCAPE_PROM_LABEL);
		out.push_back('"');
	}
	if (f->labels[0].name)
		out.push_back('}');
	if (!series_written.insert(out.substr(start)).second) {
		out.resize(start);
		return;
	}
	out.push_back(' ');
	metric_number_append(out, number);
	out.push_back('\n');
}

static void figures_gather(const struct value_node *node)
{
	const struct value_node *child;
	double number;

	for (const struct value_figure *f = node->figures; f; f = f->next) {
		if (f->kind == FIGURE_NUMBER)
			sample_add(f->family, node, f->number);
		else if (metric_text_number(node->value, &number))
			sample_add(f->family, node, number);
		else
			sample_add((enum hwatch_metric)(f->family + 1), node, 1);
	}
	llist_for_each_entry(child, &node->children, list)
		figures_gather(child);
}

void report_append_prometheus(std::string &out, const struct value_node *root)
{
	/* Each family's HELP and TYPE lines, made once. */
	static std::string headers[METRIC_COUNT];

	if (headers[0].empty()) {
		for (size_t i = 0; i < METRIC_COUNT; i++)
			headers[i] = std::string("# HELP ") + families[i].name + " " +
			             families[i].help + "\n# TYPE " + families[i].name + " " +
			             families[i].type + "\n";
	}
	for (std::string &lines : family_samples)
		lines.clear();
	series_written.clear();
	figures_gather(root);
	for (size_t i = 0; i < METRIC_COUNT; i++) {
		if (family_samples[i].empty())
			continue;
		out.append(headers[i]);
		out.append(family_samples[i]);
	}
}
