#!/bin/sh
# Installs the build into a staging directory (DESTDIR) and checks what lands there:
# staged_install.sh BUILD STAGE SBINDIR BINDIR MANDIR CONFDIR UNITDIR
set -eu
build=$1 stage=$2 sbindir=$3 bindir=$4 mandir=$5 confdir=$6 unitdir=$7

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

rm -rf "$stage"
DESTDIR=$stage "${CMAKE:-cmake}" --install "$build" >/dev/null

for f in "$sbindir/hostwatch" "$bindir/ctlprobe"; do
	[ -x "$stage$f" ] || fail "$f is not installed as a program"
done
for f in "$mandir/man8/hostwatch.8" "$mandir/man5/hostwatch.cfg.5" "$mandir/man1/ctlprobe.1" \
	"$confdir/hostwatch.cfg" "$unitdir/hostwatch.service"; do
	[ -f "$stage$f" ] || fail "$f is not installed"
done

unit=$stage$unitdir/hostwatch.service
grep -qx "ExecStart=$sbindir/hostwatch -c $confdir/hostwatch.cfg -F none -L 127.0.0.1:9642" \
	"$unit" || fail "the unit does not start $sbindir/hostwatch with $confdir/hostwatch.cfg" \
	"serving its metrics on 127.0.0.1:9642 without reports"
grep -qx "ExecStartPre=-$sbindir/hostwatch -t -c $confdir/hostwatch.cfg" "$unit" ||
	fail "the unit does not check $confdir/hostwatch.cfg with $sbindir/hostwatch -t"
# A reload checks the same file with the same program, then hangs the monitor up.
[ "$(grep '^ExecReload=' "$unit")" = "ExecReload=$sbindir/hostwatch -t -c $confdir/hostwatch.cfg
ExecReload=/bin/kill -HUP \$MAINPID" ] ||
	fail "the unit does not reload with $sbindir/hostwatch -t -c $confdir/hostwatch.cfg, then" \
		"/bin/kill -HUP \$MAINPID"

# The installed example configuration runs: one report, status 0.
out=$("$stage$sbindir/hostwatch" -o -c "$stage$confdir/hostwatch.cfg") ||
	fail "hostwatch -o on the installed configuration exited with $?"
[ "${out%%
*}" = root ] || fail "the report does not start with root: $out"

# systemd accepts the unit, with its program and man pages found in the staging directory.
check=$stage/verify/hostwatch.service
mkdir -p "$stage/verify"
sed -E "s@^(Exec(Start|StartPre|Reload)=-?)$sbindir/@\\1$stage$sbindir/@" "$unit" >"$check"
MANPATH=$stage$mandir systemd-analyze verify "$check" || fail "systemd-analyze verify failed"
# Its hardening keeps the exposure that systemd rates at 2.1 or below.
exposure=$(systemd-analyze security --offline=yes "$check" 2>&1 |
	sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 2.1) }' ||
	fail "systemd-analyze security rates the unit's exposure ${exposure:-?}, above 2.1"

# A second install keeps the operator's configuration.
echo "no sysinfo" >"$stage$confdir/hostwatch.cfg"
DESTDIR=$stage "${CMAKE:-cmake}" --install "$build" >/dev/null
[ "$(cat "$stage$confdir/hostwatch.cfg")" = "no sysinfo" ] ||
	fail "a second install replaced the existing configuration"
echo "staged install: all files in place"
