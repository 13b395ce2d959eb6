/* The metric families that figures in the report tree belong to, in the order in which the
 * Prometheus exposition lists them. A family whose figures may be text is followed by its info
 * family, which has the same labels and "value" after them. */
#pragma once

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

/* True when figures of `family` may be text (value_node_figure_text): the families followed by
 * their info family. */
constexpr bool metric_family_takes_text(enum hwatch_metric family)
{
	return family == METRIC_CTRL_VALUE || family == METRIC_FILE_VALUE ||
	       family == METRIC_SHELLCMD_VALUE;
}
