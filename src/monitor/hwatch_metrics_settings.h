/* The monitor's settings of the metrics exposition: their configuration commands, writer and
 * reset, and the renderer's options they make. */
#pragma once

#include "report_render.h"

struct hwatch_state;

/* Installs the settings' commands in the configuration node, and their writer. */
void hwatch_metrics_settings_init(void);
/* Sets the settings of `st` back to their defaults. */
void hwatch_metrics_settings_reset(struct hwatch_state *st);
/* The Prometheus renderer's options that the settings of `st` make. */
struct prometheus_options hwatch_metrics_settings_options(const struct hwatch_state *st);
