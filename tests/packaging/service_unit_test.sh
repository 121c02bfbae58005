#!/usr/bin/env bash
# packaging/client.service passes systemd-analyze verify without a single warning
# (KillMode=none, a missing man page or an unknown setting would all be reported),
# scores an exposure of 2.0 or less in systemd-analyze security, keeps what the
# client needs of its sandbox, and restarts the client by its exit status. No
# systemd runs here to start the unit, so the client runs once under strace, as the
# unit runs it (client -d, credentials on standard input, a notify socket and the
# watchdog), logs in to devgate and carries a page through devrelay: every system
# call it makes must pass the unit's SystemCallFilter, every socket its
# RestrictAddressFamilies, and no mapping MemoryDenyWriteExecute.
#   service_unit_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where systemd-analyze is missing; it needs no running systemd.
# The traced run is left out, saying so, where strace is missing.
set -euo pipefail
build=$1
source_dir=$2
unit=$source_dir/packaging/client.service

. "$source_dir/tests/packaging/lib.sh"

command -v systemd-analyze >/dev/null 2>&1 ||
  skip "systemd-analyze is not installed (scripts/deps.sh installs systemd)"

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
# A reload is client --reload, which signals $MAINPID (systemd's own, no secret) and
# fails when the running client refused the file; its answer lies in the runtime
# directory.
[ "$(setting ExecReload)" = '/usr/lib/client/client --reload' ] ||
  fail "ExecReload is not client --reload: $(setting ExecReload)"
[ "$(setting RuntimeDirectory)" = client ] || fail "no RuntimeDirectory for the reload's answer"
# The one variable it sets is the store's size, a number (systemd 252 does not set it).
if grep -v -x 'Environment=FDSTORE=[0-9]*' "$unit" | grep -q -E '^(Environment|EnvironmentFile)=|\$'; then
  fail "the unit expands variables or sets an environment: secrets would show"
fi
# A restart hands ports and tunnels over through systemd's store: the client fills at
# most $FDSTORE of it, and the next client takes it all back below its open-file limit.
store=$(setting FileDescriptorStoreMax)
[ -n "$store" ] && [ "$store" -gt 0 ] || fail "no FileDescriptorStoreMax"
[ "$(setting Environment)" = "FDSTORE=$store" ] ||
  fail "Environment=FDSTORE= is not FileDescriptorStoreMax ($store): $(setting Environment)"
[ "$store" -lt "$(setting LimitNOFILE)" ] || fail "the store does not fit below LimitNOFILE"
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
# Every name of a filter group (and of the groups inside it), one a line.
expand() {
  local name
  systemd-analyze syscall-filter "$1" | sed -n '2,$p' | sed 's/^[[:space:]]*//; /^#/d; /^$/d' |
    while read -r name; do
      case $name in @*) expand "$name" ;; *) echo "$name" ;; esac
    done
}

if ! command -v strace >/dev/null 2>&1 || [ -n "${CLIENT_SANITIZE:-}" ]; then
  echo "the traced run is left out: ${CLIENT_SANITIZE:+a $CLIENT_SANITIZE build makes calls of its own}${CLIENT_SANITIZE:-strace is not installed}"
  echo "service unit test passed"
  exit 0
fi
bin=$build/bin
pids=()
trap 'for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/log" "$work/program"
start_peers "$bin" "page $RANDOM$RANDOM" unit unit-password
cp "$bin/client" "$work/program/client"
cat >"$work/program/client.conf" <<CONF
[default]
log_dir_path_linux=$work/log/
log_file_name=client
[server]
gatesvrip=127.0.0.1
gatesvrport=$gate_port
listen_ip=127.0.0.1
CONF
# systemd's side of the notifications: a datagram socket that takes them.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode(errors="replace").replace("\n", " "), flush=True)
' "$work/notify" >"$work/notify.out" 2>&1 &
pids+=($!)
wait_for bound 30 "$work/notify.out"
printf 'unit\nunit-password\n' >"$work/credentials"
NOTIFY_SOCKET=$work/notify WATCHDOG_USEC=30000000 WATCHDOG_PID= \
  strace -f -qq -o "$work/trace" "$work/program/client" -d <"$work/credentials" >"$work/client.out" 2>&1 &
traced=$!
pids+=($traced)
wait_for READY=1 30 "$work/notify.out"
curl -sS --max-time 15 -o "$work/fetched.html" "http://127.0.0.1:$mapped_port/index.html"
cmp -s "$work/www/index.html" "$work/fetched.html" || fail "the page changed in the traced client's tunnel"
pkill -TERM -P "$traced" -x client
wait "$traced" || fail "the traced client did not end cleanly: $(tail -n 3 "$work/client.out")"

calls=$(sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/trace" | grep -E '^[a-z_0-9]+$' | sort -u)
allowed=$(expand @system-service | sort -u)
denied=$(for group in $denied; do expand "$group"; done | sort -u)
outside=$(comm -23 <(echo "$calls") <(echo "$allowed") | tr '\n' ' ')
[ -z "${outside// /}" ] || fail "the client makes system calls outside @system-service: $outside"
refused=$(comm -12 <(echo "$calls") <(echo "$denied") | tr '\n' ' ')
[ -z "${refused// /}" ] || fail "the client makes system calls the unit denies: $refused"
families=$(grep -o -E 'socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/socket(//' | sort -u)
for family in $families; do
  words RestrictAddressFamilies | grep -qx "$family" || fail "the client opens $family sockets, which the unit refuses"
done
if grep -E 'mmap\(.*PROT_WRITE\|PROT_EXEC|mmap\(.*PROT_EXEC\|PROT_WRITE|mprotect\(.*PROT_EXEC' "$work/trace"; then
  fail "the client maps memory writable and executable, which MemoryDenyWriteExecute refuses"
fi
echo "traced run: $(echo "$calls" | wc -l) system calls, sockets $(echo $families), all within the unit's filters"
echo "service unit test passed"
