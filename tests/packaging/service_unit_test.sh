#!/usr/bin/env bash
# packaging/client.service passes systemd-analyze verify without a single warning
# (KillMode=none, a missing man page or an unknown setting would all be reported),
# scores an exposure of 2.0 or less in systemd-analyze security, keeps what the
# client needs of its sandbox, and restarts the client by its exit status.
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
if grep -q -E '^(Environment|EnvironmentFile)=|\$' "$unit"; then
  fail "the unit expands variables or sets an environment: secrets would show"
fi
# The client raises its open-file limit to 5200 itself; the unit must not hold it lower.
[ "$(setting LimitNOFILE)" -ge 5200 ] || fail "LimitNOFILE below 5200"
# The sandbox: systemd's exposure score (0 to 10, lower is safer) at most 2.0.
security=$(cd "$work/units" && systemd-analyze security --offline=yes --threshold=20 ./client.service 2>&1) ||
  { echo "$security" | grep '✗' >&2; fail "exposure above 2.0: $(echo "$security" | tail -n 1)"; }
echo "$security" | tail -n 1

# What the client needs inside it: TCP over IPv4 and IPv6 and the Unix socket of the
# notifications, netlink for the list of the host's addresses, binding ports below
# 1024, splice(2) and raising its open-file limit, and a log directory it may write.
words() { setting "$1" | tr ' ' '\n'; }
for family in AF_INET AF_INET6 AF_UNIX AF_NETLINK; do
  words RestrictAddressFamilies | grep -qx "$family" || fail "RestrictAddressFamilies takes $family away"
done
for key in CapabilityBoundingSet AmbientCapabilities; do
  words "$key" | grep -qx CAP_NET_BIND_SERVICE || fail "$key lacks CAP_NET_BIND_SERVICE"
done
allowed=$(setting SystemCallFilter | grep -v '^~' | tr ' ' '\n')
denied=$(setting SystemCallFilter | sed -n 's/^~//p' | tr ' ' '\n')
[ "$allowed" = @system-service ] || fail "the allowed system calls are not @system-service: $allowed"
for call in splice setrlimit prlimit64; do
  for group in $denied; do
    if systemd-analyze syscall-filter "$group" | grep -qx "[[:space:]]*$call"; then
      fail "SystemCallFilter denies $call (in $group)"
    fi
  done
done
[ "$(setting LogsDirectory)" = client ] || fail "no LogsDirectory=client for /var/log/client"
[ "$(setting ProtectSystem)" = strict ] || fail "ProtectSystem is not strict"
[ "$(setting User)" = _client ] || fail "the service does not run as _client"

# Restarts follow the client's exit status after a failed first login: 2 (refused
# credentials) is final, 3 (gate unreachable) and 1 are retried every 10 s for ever,
# and a first login has time to fail before the start times out.
for expected in Restart=on-failure RestartSec=10s RestartPreventExitStatus=2 \
                TimeoutStartSec=90s StartLimitIntervalSec=0; do
  [ "$(setting "${expected%%=*}")" = "${expected#*=}" ] ||
    fail "not $expected: ${expected%%=*}=$(setting "${expected%%=*}")"
done
echo "service unit test passed"
