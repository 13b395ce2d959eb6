/* Prometheus metrics of one poll cycle: the probes add samples of fixed families beside the
 * nodes of their report, and the cycle writes them to the -P file in the text exposition format,
 * replacing the file atomically. Without -P nothing is recorded. */
#pragma once

#include <ctime>
#include <string>

struct value_node;

/* The families, in the order in which the file lists them. A family whose value may be text is
 * followed by its info family, which has the same labels and "value" after them. */
enum hwatch_metric {
	METRIC_LOAD1,
	METRIC_LOAD5,
	METRIC_LOAD15,
	METRIC_MEMORY_TOTAL,
	METRIC_MEMORY_FREE,
	METRIC_MEMORY_SHARED,
	METRIC_UPTIME,
	METRIC_NETDEV_UP,
	METRIC_NETDEV_RUNNING,
	METRIC_NETDEV_INFO,
	METRIC_PING_SENT,
	METRIC_PING_DROPPED,
	METRIC_PING_LATENCY,
	METRIC_PING_TTL,
	METRIC_OPENVPN_CONNECTED,
	METRIC_OPENVPN_INFO,
	METRIC_CTRL_UP,
	METRIC_CTRL_VALUE,
	METRIC_CTRL_INFO,
	METRIC_FILE_VALUE,
	METRIC_FILE_INFO,
	METRIC_SHELLCMD_VALUE,
	METRIC_SHELLCMD_INFO,
	METRIC_REPORT_TIMESTAMP,
	METRIC_REPORT_DURATION,
	METRIC_COUNT,
};

/* -P FILE, set from the command line; null: no metrics. */
extern const char *hwatch_metrics_file;

/* Starts the cycle's record (when there is a -P file). */
void hwatch_metrics_begin(void);
/* Adds one sample; the labels, as many as the family has, are copied (null is ""). */
void hwatch_metric_add(enum hwatch_metric metric, double value, const char *label0 = nullptr,
                       const char *label1 = nullptr, const char *label2 = nullptr,
                       const char *label3 = nullptr);
/* Adds `text` as a sample of `metric` when it is a number (what strtod reads whole, finite),
 * else as a sample 1 of the info family after it with `text` as its last label. */
void hwatch_metric_text(enum hwatch_metric metric, const char *text, const char *label0,
                        const char *label1 = nullptr);
/* Adds hostwatch_netdev_info for each device node under `devices`, labelled with its "hwaddr"
 * and "ip" values. */
void hwatch_metric_netdev_info(struct value_node *devices);
/* Adds the report's own figures, writes the file and ends the cycle's record; -1 when the file
 * could not be written (reported once per episode). */
int hwatch_metrics_end(const struct timespec *began, double duration_s);

/* Appends `value` as Go's ParseFloat reads it back, exactly. */
void metric_number_append(std::string &out, double value);
/* True when `text` is a number by the rule above; its value in `*value`. */
bool metric_text_number(const char *text, double *value);
