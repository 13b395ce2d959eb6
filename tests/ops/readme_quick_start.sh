#!/bin/sh
# Checks the README's quick-start commands against the trees: every path they name under build/
# is a program in the build tree, every other path exists in the source tree.
# readme_quick_start.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2

# The commands are the indented lines of the "Quick start" section.
commands=$(sed -n '/^## Quick start$/,/^## /s/^    //p' "$src/README.md")
[ -n "$commands" ] || {
	echo "FAIL: no commands in the README's quick start" >&2
	exit 1
}
status=0
for word in $commands; do
	case $word in
	-* | *=*) ;;
	build/*)
		[ -x "$build/${word#build/}" ] && [ -f "$build/${word#build/}" ] || {
			echo "FAIL: $word is not a program in the build tree $build" >&2
			status=1
		}
		;;
	*/*)
		[ -e "$src/$word" ] || {
			echo "FAIL: $word does not exist in the source tree" >&2
			status=1
		}
		;;
	esac
done
[ $status -ne 0 ] || echo "quick start: every path exists"
exit $status
