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
#include <string_view>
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

/* The names from the root's child down to `node`, as JSON strings separated by commas. */
static void append_json_path(std::string &out, const struct value_node *node)
{
	if (node->parent->parent) {
		append_json_path(out, node->parent);
		out.push_back(',');
	}
	append_json_string(out, node->name);
}

/* A node with a value is a string, one without an object of its children. The path of each late
 * node goes to `late`, as an array after a comma. */
static void append_json_value(std::string &out, std::string &late, const struct value_node *node)
{
	const struct value_node *child;
	bool first = true;

	if (node->late) {
		late.append(",[");
		append_json_path(late, node);
		late.push_back(']');
	}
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
		append_json_value(out, late, child);
	}
	out.push_back('}');
}

void report_append_json(std::string &out, const struct value_node *root,
                        const struct timespec *began)
{
	/* Kept across cycles, so that its memory is allocated once. */
	static std::string late_paths;
	char stamp[48];
	struct tm tm;

	gmtime_r(&began->tv_sec, &tm);
	strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(stamp + strlen(stamp), sizeof(stamp) - strlen(stamp), ".%03ldZ",
	         began->tv_nsec / 1000000);
	out.append("{\"time\":\"");
	out.append(stamp);
	out.append("\",\"root\":");
	late_paths.clear();
	append_json_value(out, late_paths, root);
	/* Only a report that shows late values names them, after the tree. */
	if (!late_paths.empty()) {
		out.append(",\"late\":[");
		out.append(late_paths, 1, std::string::npos);
		out.push_back(']');
	}
	out.append("}\n");
}

/* Where a label's value comes from, seen from the node that carries the figure. */
enum metric_label_source {
	LABEL_NODE,   /* the node's name */
	LABEL_PARENT, /* its parent's name */
	LABEL_CHILD,  /* the text of its child `child`, "" without one */
	LABEL_TEXT,   /* its own text */
	LABEL_FIGURE, /* the figure's own text `text` */
};

struct metric_label {
	const char *name; /* null after the last label */
	enum metric_label_source from;
	const char *child;     /* for LABEL_CHILD */
	unsigned int text = 0; /* for LABEL_FIGURE */
};

struct metric_family {
	const char *name;
	const char *type;
	const char *help;
	struct metric_label labels[4];
};

/* In the order of enum hwatch_metric. */
static constexpr struct metric_family families[] = {
    {"hostwatch_load1", "gauge", "Load average over 1 minute.", {}},
    {"hostwatch_load5", "gauge", "Load average over 5 minutes.", {}},
    {"hostwatch_load15", "gauge", "Load average over 15 minutes.", {}},
    {"hostwatch_memory_total_bytes", "gauge", "Total usable main memory.", {}},
    {"hostwatch_memory_free_bytes", "gauge", "Free main memory.", {}},
    {"hostwatch_memory_shared_bytes", "gauge", "Shared main memory.", {}},
    {"hostwatch_memory_available_bytes",
     "gauge",
     "Main memory available for new work without swapping (MemAvailable).",
     {}},
    {"hostwatch_swap_total_bytes", "gauge", "Total swap space.", {}},
    {"hostwatch_swap_free_bytes", "gauge", "Free swap space.", {}},
    {"hostwatch_uptime_seconds", "gauge", "Time since the host booted.", {}},
    {"hostwatch_boot_time_seconds", "gauge", "When the host booted.", {}},
    {"hostwatch_netdev_present",
     "gauge",
     "1 when the kernel knows the configured network device.",
     {{"device", LABEL_FIGURE, nullptr, 0}}},
    {"hostwatch_netdev_up",
     "gauge",
     "1 when the network device is up.",
     {{"device", LABEL_PARENT, nullptr}}},
    {"hostwatch_netdev_running",
     "gauge",
     "1 when the network device is running.",
     {{"device", LABEL_PARENT, nullptr}}},
    {"hostwatch_netdev_carrier",
     "gauge",
     "1 when the network device has a carrier (lower layer up).",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_mtu_bytes",
     "gauge",
     "MTU of the network device.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_receive_bytes_total",
     "counter",
     "Bytes the network device received.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_receive_packets_total",
     "counter",
     "Packets the network device received.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_receive_errors_total",
     "counter",
     "Receive errors of the network device.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_receive_dropped_total",
     "counter",
     "Received packets the network device dropped.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_transmit_bytes_total",
     "counter",
     "Bytes the network device sent.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_transmit_packets_total",
     "counter",
     "Packets the network device sent.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_transmit_errors_total",
     "counter",
     "Transmit errors of the network device.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_transmit_dropped_total",
     "counter",
     "Packets to send that the network device dropped.",
     {{"device", LABEL_NODE, nullptr}}},
    {"hostwatch_netdev_info",
     "gauge",
     "Hardware address and first IPv4 address of the network device.",
     {{"device", LABEL_NODE, nullptr},
      {"hwaddr", LABEL_CHILD, "hwaddr"},
      {"ip", LABEL_CHILD, "ip"}}},
    {"hostwatch_netdev_address_info",
     "gauge",
     "One address of the network device.",
     {{"device", LABEL_NODE, nullptr},
      {"family", LABEL_FIGURE, nullptr, 0},
      {"address", LABEL_FIGURE, nullptr, 1},
      {"prefixlen", LABEL_FIGURE, nullptr, 2}}},
    {"hostwatch_ping_sent_total",
     "counter",
     "ICMP echo requests sent to the host.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_received_total",
     "counter",
     "ICMP echo replies received from the host.",
     {{"host", LABEL_NODE, nullptr}}},
    {"hostwatch_ping_dropped_total",
     "counter",
     "ICMP echo requests to the host that got no reply.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_latency_seconds",
     "gauge",
     "Latency of the latest reply.",
     {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_ttl", "gauge", "TTL of the latest reply.", {{"host", LABEL_PARENT, nullptr}}},
    {"hostwatch_ping_rtt_seconds",
     "histogram",
     "Round-trip time of every ICMP echo reply from the host.",
     {{"host", LABEL_NODE, nullptr}}},
    {"hostwatch_openvpn_connected",
     "gauge",
     "1 while the OpenVPN management interface is connected.",
     {{"server", LABEL_NODE, nullptr}}},
    {"hostwatch_openvpn_tunnel_up",
     "gauge",
     "1 while the management interface is connected and the daemon's last state is CONNECTED.",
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
     "1 when the CTRL client is connected and each of this cycle's requests got its reply, "
     "an ERROR included.",
     {{"client", LABEL_NODE, nullptr}}},
    {"hostwatch_ctrl_variable_ok",
     "gauge",
     "1 when the CTRL variable was read this cycle.",
     {{"client", LABEL_NODE, nullptr}, {"variable", LABEL_FIGURE, nullptr, 0}}},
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
    {"hostwatch_file_readable",
     "gauge",
     "1 when the watched file could be opened and read.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_file_value",
     "gauge",
     "Numeric first line of a watched file.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_file_info",
     "gauge",
     "Text first line of a watched file.",
     {{"name", LABEL_NODE, nullptr}, {"value", LABEL_TEXT, nullptr}}},
    {"hostwatch_shellcmd_ok",
     "gauge",
     "1 when the shell command ran to its end within its time-out.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_exit_status",
     "gauge",
     "Exit status of the shell command, 128 + the signal number when a signal ended it.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_duration_seconds",
     "gauge",
     "How long the shell command ran (its time-out when it timed out).",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_timeouts_total",
     "counter",
     "Runs of the shell command that were killed at the time-out.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_value",
     "gauge",
     "Numeric output of a shell command.",
     {{"name", LABEL_NODE, nullptr}}},
    {"hostwatch_shellcmd_info",
     "gauge",
     "Text output of a shell command.",
     {{"name", LABEL_NODE, nullptr}, {"value", LABEL_TEXT, nullptr}}},
    {"hostwatch_log_messages_total",
     "counter",
     "Error lines of a CTRL or OpenVPN peer or of a shell command's standard error, suppressed "
     "ones included.",
     {{"peer", LABEL_FIGURE, nullptr, 0}}},
    {"hostwatch_report_timestamp_seconds", "gauge", "When the report's cycle began.", {}},
    {"hostwatch_report_duration_seconds", "gauge", "How long the report's probes took.", {}},
    {"hostwatch_cycles_skipped_total",
     "counter",
     "Report slots skipped because the cycle before was still running.",
     {}},
    {"hostwatch_probe_late_total",
     "counter",
     "Items of a probe not finished by their report's deadline.",
     {{"probe", LABEL_FIGURE, nullptr, 0}}},
    {"hostwatch_config_reloads_total",
     "counter",
     "Configuration reloads.",
     {{"result", LABEL_FIGURE, nullptr, 0}}},
    {"hostwatch_config_last_reload_success_timestamp_seconds",
     "gauge",
     "When the configuration was last reloaded successfully.",
     {}},
    {"hostwatch_build_info",
     "gauge",
     "The version of hostwatch that runs.",
     {{"version", LABEL_FIGURE, nullptr, 0}}},
    {"hostwatch_start_time_seconds", "gauge", "When hostwatch started.", {}},
};
static_assert(sizeof(families) / sizeof(families[0]) == METRIC_COUNT, "one family per metric");

/* True when the table has the types and info families that metric_families.h tells of. */
static constexpr bool families_as_told(void)
{
	for (size_t i = 0; i < METRIC_COUNT; i++) {
		const auto family = static_cast<enum hwatch_metric>(i);

		if (metric_family_is_histogram(family) !=
		    (std::string_view(families[i].type) == "histogram"))
			return false;
		if (metric_family_takes_text(family) &&
		    (i + 1 == METRIC_COUNT ||
		     !std::string_view(families[i + 1].name).ends_with("_info")))
			return false;
	}
	return true;
}
static_assert(families_as_told(), "the families' kinds as metric_families.h tells them");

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

/* The value of `label` for `figure` on `node`. */
static const char *label_value(const struct value_node *node, const struct value_figure *figure,
                               const struct metric_label *label)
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
	case LABEL_FIGURE:
		return figure->texts[label->text] ? figure->texts[label->text] : "";
	}
	return "";
}

/* Appends the labels of `family` for `figure` on `node`: `name="value"` pairs, comma-separated. */
static void labels_append(std::string &out, enum hwatch_metric family,
                          const struct value_node *node, const struct value_figure *figure)
{
	const struct metric_family *f = &families[family];

	for (size_t i = 0; i < 4 && f->labels[i].name; i++) {
		if (i > 0)
			out.push_back(',');
		out.append(f->labels[i].name);
		out.append("=\"");
		text_escape_append(out, label_value(node, figure, &f->labels[i]),
		                   ESCAPE_PROM_LABEL);
		out.push_back('"');
	}
}

/* Appends one sample of `family`: the family's name with `suffix`, the `labels` and an "le"
 * label when `le` is given. */
static void sample_append(std::string &out, enum hwatch_metric family, const char *suffix,
                          const std::string &labels, const char *le, double number)
{
	out.append(families[family].name);
	out.append(suffix);
	if (!labels.empty() || le) {
		out.push_back('{');
		out.append(labels);
		if (le) {
			if (!labels.empty())
				out.push_back(',');
			out.append("le=\"");
			out.append(le);
			out.push_back('"');
		}
		out.push_back('}');
	}
	out.push_back(' ');
	metric_number_append(out, number);
	out.push_back('\n');
}

/* Appends the cumulative buckets, the sum and the count of a histogram figure. */
static void histogram_append(std::string &out, enum hwatch_metric family, const std::string &labels,
                             const struct value_histogram *h)
{
	uint64_t cumulative = 0;
	std::string le;

	for (unsigned int i = 0; i < h->buckets; i++) {
		cumulative += h->counts[i];
		le.clear();
		metric_number_append(le, h->bounds[i]);
		sample_append(out, family, "_bucket", labels, le.c_str(), (double)cumulative);
	}
	cumulative += h->counts[h->buckets];
	sample_append(out, family, "_bucket", labels, "+Inf", (double)cumulative);
	sample_append(out, family, "_sum", labels, nullptr, h->sum);
	sample_append(out, family, "_count", labels, nullptr, (double)cumulative);
}

/* The sample lines of each family, gathered in tree order, and the series (family and labels)
 * that they hold; kept across cycles, so that their memory is allocated once. */
static std::string family_samples[METRIC_COUNT];
static std::unordered_set<std::string> series_written;
static std::string figure_labels, figure_series;
/* The constant labels of the options, as a sample's labels hold them; made once per exposition. */
static std::string constant_labels;

/* Appends the samples of `figure` on `node` to the lines of its family (the info family for a
 * text that is no number), unless an earlier figure gave its series. */
static void figure_add(const struct value_node *node, const struct value_figure *figure,
                       const struct prometheus_options *options)
{
	enum hwatch_metric family = figure->family;
	double number = figure->number;

	if (figure->kind == FIGURE_TEXT && !metric_text_number(node->value, &number)) {
		/* A text that changes every cycle would be a new series each time. */
		if (!options->text_values)
			return;
		family = (enum hwatch_metric)(family + 1);
		number = 1;
	}
	figure_labels.clear();
	labels_append(figure_labels, family, node, figure);
	if (!constant_labels.empty()) {
		if (!figure_labels.empty())
			figure_labels.push_back(',');
		figure_labels.append(constant_labels);
	}
	figure_series.assign(families[family].name);
	figure_series.push_back('{');
	figure_series.append(figure_labels);
	if (!series_written.insert(figure_series).second)
		return;
	if (figure->kind == FIGURE_HISTOGRAM)
		histogram_append(family_samples[family], family, figure_labels, &figure->histogram);
	else
		sample_append(family_samples[family], family, "", figure_labels, nullptr, number);
}

static void figures_gather(const struct value_node *node, const struct prometheus_options *options)
{
	const struct value_node *child;

	for (const struct value_figure *f = node->figures; f; f = f->next)
		figure_add(node, f, options);
	llist_for_each_entry(child, &node->children, list)
		figures_gather(child, options);
}

bool metric_label_name_is_taken(const char *name)
{
	if (strcmp(name, "le") == 0)
		return true;
	for (const struct metric_family &family : families) {
		for (const struct metric_label &label : family.labels) {
			if (label.name && strcmp(label.name, name) == 0)
				return true;
		}
	}
	return false;
}

void report_append_prometheus(std::string &out, const struct value_node *root,
                              const struct prometheus_options *options)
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
	constant_labels.clear();
	for (unsigned int i = 0; i < options->constant_label_count; i++) {
		if (i > 0)
			constant_labels.push_back(',');
		constant_labels.append(options->constant_labels[i].name);
		constant_labels.append("=\"");
		text_escape_append(constant_labels, options->constant_labels[i].value,
		                   ESCAPE_PROM_LABEL);
		constant_labels.push_back('"');
	}
	figures_gather(root, options);
	for (size_t i = 0; i < METRIC_COUNT; i++) {
		if (family_samples[i].empty())
			continue;
		out.append(headers[i]);
		out.append(family_samples[i]);
	}
}
