#!/bin/sh
# Checks the shipped Grafana dashboard: its JSON has the shape of a dashboard, it names only
# metrics that hostwatch declares, and every PromQL expression in it parses (promtool checks them
# as the expressions of a rules file).
# grafana_dashboard.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
. "$src/tests/ops/promtool.sh"
dashboard=$src/examples/grafana/hostwatch.json

mkdir -p "$work"
python3 "$src/tests/ops/grafana_dashboard.py" "$dashboard" >"$work/dashboard.rules.yml"
python3 "$src/tests/ops/metric_names.py" "$src/src/report/report_render.cpp" "$dashboard"
promtool check rules "$work/dashboard.rules.yml"
