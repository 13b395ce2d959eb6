/* The -P file: after every report the cycle's figures in the Prometheus text exposition format,
 * replacing the file atomically. */
#pragma once

struct value_node;

/* Writes the figures of the finished tree to the -P file (nothing without one); -1 when the file
 * could not be written (reported once per run of failures). */
int hwatch_metrics_write(const struct value_node *root);
