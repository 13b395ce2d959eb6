# Sourced by the checks that run promtool (Debian package prometheus, which scripts/install
# installs). Without it the check is skipped (status 77); under CI (HOSTWATCH_REQUIRE_PRIVILEGED
# set) it fails instead, so that the checks cannot pass by skipping.
# shellcheck shell=sh
if ! command -v promtool >/dev/null; then
	if [ -n "${HOSTWATCH_REQUIRE_PRIVILEGED+set}" ]; then
		echo "FAIL: promtool not found (Debian package prometheus)" >&2
		exit 1
	fi
	echo "SKIP: promtool not found (Debian package prometheus)"
	exit 77
fi
