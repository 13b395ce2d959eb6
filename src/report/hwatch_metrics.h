/* The -P file: after every report the cycle's figures in the Prometheus text exposition format,
 * replacing the file atomically. */
#pragma once

struct value_node;
struct prometheus_options;

/* Writes the figures of the finished tree to the -P file (nothing without one), rendered as
 * `options` say; -1 when the file could not be written (reported once per run of failures). */
int hwatch_metrics_write(const struct value_node *root, const struct prometheus_options *options);
