#!/usr/bin/env bash
# packaging/client.service passes systemd-analyze verify without a single warning
# (KillMode=none, a missing man page or an unknown setting would all be reported),
# and keeps what the client needs of it.
#   service_unit_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where systemd-analyze is missing; it needs no running systemd.
set -euo pipefail
build=$1
source_dir=$2
unit=$source_dir/packaging/client.service

command -v systemd-analyze >/dev/null 2>&1 ||
  { echo "SKIPPED: systemd-analyze is not installed (scripts/deps.sh installs systemd)"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/client-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

# verify checks that ExecStart's program exists and that man:client(1) opens: the
# built program stands in for the installed one, the repository's page for the
# installed page.
mkdir -p "$work/units" "$work/man/man1"
sed "s#/usr/lib/client/client #$build/bin/client #" "$unit" >"$work/units/client.service"
cp "$source_dir/docs/client.1" "$work/man/man1/client.1"
out=$(cd "$work/units" && MANPATH=$work/man systemd-analyze verify ./client.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting Type)" = notify ] || fail "Type is not notify"
[ "$(setting ExecStart)" = "/usr/lib/client/client -d" ] ||
  fail "ExecStart is not the installed program in the foreground: $(setting ExecStart)"
# client -d sends its notifications itself, and feeds a watchdog.
[ "$(setting NotifyAccess)" = main ] || fail "NotifyAccess is not main"
[ -n "$(setting WatchdogSec)" ] || fail "no WatchdogSec"
# The credentials come on standard input from a file, never through the unit itself.
[[ $(setting StandardInput) == file:/etc/client/credentials ]] || fail "credentials not on standard input"
# A reload is SIGHUP to the client itself; $MAINPID is systemd's own, no secret.
[ "$(setting ExecReload)" = '/bin/kill -HUP $MAINPID' ] || fail "ExecReload is not SIGHUP to the main process"
if grep -v -x -F 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" | grep -q -E '^(Environment|EnvironmentFile)=|\$'; then
  fail "the unit expands variables or sets an environment: secrets would show"
fi
# The client raises its open-file limit to 5200 itself; the unit must not hold it lower.
[ "$(setting LimitNOFILE)" -ge 5200 ] || fail "LimitNOFILE below 5200"
echo "service unit test passed"
