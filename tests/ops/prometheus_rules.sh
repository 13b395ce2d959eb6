#!/bin/sh
# Checks the shipped alert rules: they name only metrics that hostwatch declares, promtool lints
# them, and their unit tests pass.
# prometheus_rules.sh SOURCE_DIR
set -eu
src=$1
. "$src/tests/ops/promtool.sh"
rules=$src/examples/prometheus/hostwatch.rules.yml

python3 "$src/tests/ops/metric_names.py" "$src/src/report/report_render.cpp" "$rules" \
	"$src/tests/ops/hostwatch.rules.test.yml"
promtool check rules "$rules"
promtool test rules "$src/tests/ops/hostwatch.rules.test.yml"
