/* The monitor's top-level settings (the interval, the shell commands' time-out, the metrics
 * exposition's text values and constant labels): their configuration commands, writer and reset,
 * and the renderer's options they make. */
#pragma once

#include "report_render.h"

struct hwatch_state;

/* Installs the settings' commands in the configuration node, and their writer. */
void hwatch_settings_init(void);
/* Sets the settings of `st` back to their defaults. */
void hwatch_settings_reset(struct hwatch_state *st);
/* The Prometheus renderer's options that the settings of `st` make. */
struct prometheus_options hwatch_settings_metrics_options(const struct hwatch_state *st);
