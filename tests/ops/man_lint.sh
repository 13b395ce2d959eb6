#!/bin/sh
# Lints each man page given with groff's warnings on: any message or a failure fails the test.
set -u
status=0
for page in "$@"; do
	out=$(groff -ww -z -man "$page" 2>&1) || status=1
	if [ -n "$out" ]; then
		printf '%s\n' "$out"
		status=1
	fi
	# The pages are rendered as man(1) shows them, so a formatting fault shows up there too.
	out=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || status=1
	if [ -n "$out" ]; then
		printf '%s: %s\n' "$page" "$out"
		status=1
	fi
done
exit $status
