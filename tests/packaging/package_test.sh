#!/usr/bin/env bash
# The Debian package from end to end: build it with cpack from the test build, install
# it with dpkg into a temporary root (dpkg --root, maintainer scripts run outside a
# chroot with DPKG_ROOT set, so the running system is never touched), start the
# installed program the way client.service does (client -d, credentials on standard
# input) against devgate and devrelay, fetch a page through its tunnel, stop it with
# the unit's stop signal, reinstall over an edited client.conf, start it as the
# daemon of hosts without systemd (--start), and purge, which must stop that daemon.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where dpkg or the packaging tools are missing.
set -euo pipefail
build=$1
source_dir=$2
bin=$build/bin

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack file python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs it)"
done
# dpkg gives every installed file root's ownership, which only root can do.
[ "$(id -u)" = 0 ] || skip "installing with dpkg --root needs root"
[ -z "${CLIENT_SANITIZE:-}" ] ||
  skip "a $CLIENT_SANITIZE build needs its sanitizer runtime, which the package does not name"

work=$(mktemp -d "${TMPDIR:-/tmp}/client-package.XXXXXX")
pids=()
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # The daemon leads a process group of its own, with its worker in it.
  [ -z "${supervisor:-}" ] || kill -KILL -- "-$supervisor" 2>/dev/null
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "files kept in $work" >&2; fi
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $1 in file $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -q -- "$1" "$3" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { cat "$3" >&2; fail "no \"$1\" in $3 after $2 s"; }
    sleep 0.1
  done
}
# A process that has ended but waits for its parent to collect it counts as gone.
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != *Z* ]]; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== package"
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/client_*.deb)
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'

# Dependencies come from the program's shared libraries, and this machine, where
# the program just ran its tests, has every one of them.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libprotobuf libboost-log; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
IFS=',' read -r -a alternatives <<<"$depends"
for alternative in "${alternatives[@]}"; do
  satisfied=0
  IFS='|' read -r -a choices <<<"$alternative"
  for choice in "${choices[@]}"; do
    name=$(echo "$choice" | sed 's/(.*//; s/[[:space:]]//g')
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' && satisfied=1
  done
  [ "$satisfied" = 1 ] || fail "dependency not installed here: $alternative"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/client/client.conf ||
  fail "client.conf is not a conffile"

echo "== install into $work/root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The dependencies are checked above against this machine; the empty root has none.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
dpkg_root -i "$deb"
exe=$root/usr/lib/client/client
[ -x "$exe" ] || fail "no program at /usr/lib/client/client"
[ "$(readlink -f "$root/usr/bin/client")" = "$exe" ] || fail "/usr/bin/client does not lead to the program"
[ "$(readlink -f "$root/usr/lib/client/client.conf")" = "$root/etc/client/client.conf" ] ||
  fail "client.conf beside the program does not lead to /etc/client/client.conf"
for f in usr/lib/systemd/system/client.service usr/share/man/man1/client.1.gz; do
  [ -f "$root/$f" ] || fail "/$f not installed"
done
if readelf -S "$exe" | grep -q -E '\.debug_info|\.symtab'; then fail "the program is not stripped"; fi
echo "program: $(stat -c %s "$exe") bytes, stripped"
if command -v systemd-sysusers >/dev/null 2>&1; then
  grep -q '^_client:' "$root/etc/passwd" || fail "postinst made no _client user"
fi

echo "== run the installed program as the unit does"
mkdir -p "$work/www" "$work/log" "$work/run"
echo "page $RANDOM$RANDOM through the packaged client" >"$work/www/index.html"
http_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" >"$work/http.log" 2>&1 &
pids+=($!)
"$bin/devrelay" --listen 127.0.0.1:0 </dev/null >"$work/relay.out" 2>&1 &
pids+=($!)
wait_for 'devrelay listening on' 10 "$work/relay.out"
relay_port=$(grep -m1 'listening on' "$work/relay.out" | sed 's/.*://')
mapped_port=$(free_port)
cat >"$work/devgate.ini" <<INI
[gate]
listen_ip=127.0.0.1
listen_port=0
relay_ip=127.0.0.1
relay_port=$relay_port
[user.pkg]
password_md5=$(printf %s pkg-password | md5sum | cut -d' ' -f1)
map1=$mapped_port 127.0.0.1 $http_port
INI
"$bin/devgate" -c "$work/devgate.ini" </dev/null >"$work/gate.out" 2>&1 &
pids+=($!)
wait_for 'devgate listening on' 10 "$work/gate.out"
gate_port=$(grep -m1 'listening on' "$work/gate.out" | sed 's/.*://')

# The operator's edits to the conffile: the gate, and logs and pid file in scratch.
conf=$root/etc/client/client.conf
sed -i -e "s#^gatesvrport=.*#gatesvrport=$gate_port#" \
       -e "s#^log_dir_path_linux=.*#log_dir_path_linux=$work/log/#" \
       -e "s#^pid_path=.*#pid_path=$work/run#" "$conf"
grep -q "^gatesvrport=$gate_port" "$conf" || fail "the example client.conf has no gatesvrport line"
printf 'pkg\npkg-password\n' >"$work/credentials"
chmod 600 "$work/credentials"

"$exe" -d <"$work/credentials" >"$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)
wait_for 'is ready' 20 "$work/client.out"
curl -sS --max-time 15 -o "$work/fetched.html" "http://127.0.0.1:$mapped_port/index.html"
cmp "$work/www/index.html" "$work/fetched.html" || fail "the page changed on its way through the tunnel"
echo "page fetched through the installed program's tunnel"

# systemctl stop sends the unit's KillSignal (SIGTERM by default) and waits.
kill_signal=$(sed -n 's/^KillSignal=//p' "$root/usr/lib/systemd/system/client.service")
kill -"${kill_signal:-SIGTERM}" "$client_pid"
status=0
wait "$client_pid" || status=$?
[ "$status" = 0 ] || { cat "$work/client.out" >&2; fail "client ended with status $status on ${kill_signal:-SIGTERM}"; }
grep -q '^exit\.$' "$work/client.out" || fail "no \"exit.\" after ${kill_signal:-SIGTERM}"
if grep -rq pkg-password "$work/log" "$work/client.out"; then fail "the password reached a log"; fi

echo "== reinstall: the edited client.conf stays"
dpkg_root -i "$deb"
grep -q "^gatesvrport=$gate_port" "$conf" || fail "reinstalling replaced the operator's client.conf"

echo "== the daemon mode of hosts without systemd, then purge"
"$exe" --start <"$work/credentials" >"$work/daemon.out" 2>&1
wait_for 'is ready' 20 "$work/daemon.out"
supervisor=$(cat "$work/run/pid_client/client.pid")
alive "$supervisor" || fail "no supervisor behind the pid file"
[ -s "$root/usr/lib/client/client_monitor.log" ] || fail "no monitor log beside the program"
touch "$root/etc/client/credentials"
dpkg_root --purge client
if alive "$supervisor"; then fail "removing the package left the daemon running"; fi
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print |
       grep -v -E '^\./etc/(passwd|group|shadow|gshadow|\.pwd\.lock)-?$' || true)
[ -z "$left" ] || fail "purge left files behind: $left"
if grep -q '^_client:' "$root/etc/passwd" "$root/etc/group" 2>/dev/null; then
  fail "purge left the _client user"
fi
echo "package test passed"
