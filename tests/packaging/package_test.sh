#!/usr/bin/env bash
# The Debian package from end to end: build it the Debian way (scripts/package.sh,
# debhelper), hold it to lintian --pedantic and to the hardening flags, install it
# with dpkg into a temporary root (dpkg --root, maintainer scripts run outside a
# chroot with DPKG_ROOT set, so the running system is never touched), start the
# installed program the way client.service does (client -d, credentials on standard
# input) against devgate and devrelay, fetch a page through its tunnel, stop it with
# the unit's stop signal, upgrade over an edited client.conf to a repacked higher
# version while a download runs through a --start daemon (the daemon of hosts
# without systemd, which the upgrade hands over to the new program: the download
# completes with the right digest), purge while the user database is locked (the purge must stop the
# daemon and say that the user stayed), then install and purge once more, which
# must leave nothing.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where dpkg, debhelper, lintian or a mount namespace is missing.
set -euo pipefail
build=$1
source_dir=$2
bin=$build/bin

. "$source_dir/tests/packaging/lib.sh"
for tool in dpkg dpkg-deb dpkg-buildpackage dh lintian readelf file python3 curl flock unshare; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs it)"
done
# dpkg gives every installed file root's ownership, which only root can do.
[ "$(id -u)" = 0 ] || skip "installing with dpkg --root needs root"
# The package is a Release build of its own; the devgate and devrelay of a sanitizer
# build add nothing to what the plain run shows.
[ -z "${CLIENT_SANITIZE:-}" ] || skip "the package is tested in the run without sanitizers"

# The package links /usr/lib/client/client.conf to /etc/client/client.conf, an
# absolute link as Debian's policy wants. The test runs in a mount namespace of its
# own in which /etc/client is the temporary root's, so that the installed program
# and the maintainer scripts read the configuration dpkg installed there.
if [ -z "${CLIENT_PACKAGE_TEST_NAMESPACE:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
  CLIENT_PACKAGE_TEST_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/client-package.XXXXXX")
pids=()
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # The daemon leads a process group of its own, with its worker in it.
  [ -z "${supervisor:-}" ] || kill -KILL -- "-$supervisor" 2>/dev/null
  umount /etc/client /etc "$work/etc" 2>/dev/null
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "files kept in $work" >&2; fi
}
trap cleanup EXIT

echo "== package"
BUILD_DIR=$build/package "$source_dir/scripts/package.sh" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh"; }
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
deb=$build/package/client_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).deb
[ -f "$deb" ] || fail "scripts/package.sh made no $deb"
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'

echo "== lintian --pedantic"
# Errors and warnings fail; informational and pedantic tags are shown. An override
# must say why, on the comment line above it.
lintian_status=0
lintian_out=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
echo "${lintian_out:-no tags}"
[ "$lintian_status" = 0 ] || fail "lintian reports errors or warnings (status $lintian_status)"
overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/client 2>/dev/null || true)
unexplained=$(awk '/^#/ { why = 1; next } NF && !why { print } { why = 0 }' <<<"$overrides")
[ -z "$unexplained" ] || fail "lintian overrides without a comment saying why: $unexplained"

echo "== hardening"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/client/client >"$work/program"
readelf -h "$work/program" | grep -q 'Type:.*DYN' || fail "the program is not position-independent"
readelf -l -W "$work/program" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d -W "$work/program" | grep -q -E 'BIND_NOW|FLAGS_1.*NOW' || fail "not linked with BIND_NOW"
symbols=$(readelf --dyn-syms -W "$work/program")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
fortified=$(grep -o -E '__[a-z_]+_chk\b' <<<"$symbols" | grep -v -x __stack_chk | sort -u | tr '\n' ' ')
[ -n "$fortified" ] || fail "no fortified functions"
echo "PIE, RELRO, BIND_NOW, stack protector; fortified: $fortified"
# Debian 12's dpkg-buildflags does not give these; debian/rules asks for them.
compiled=$(grep -E '(c\+\+|g\+\+).* -c .*client/client\.cpp' "$build/package/deb/build.log" || true)
[ -n "$compiled" ] || fail "no compile line of client/client.cpp in the package's build log"
for flag in -fstack-clash-protection -fcf-protection; do
  grep -q -- "$flag" <<<"$compiled" || fail "the program is compiled without $flag"
done
# Log lines name their source as every other build does: "common/...", never "./common/...".
grep -a -q -E '(^|[^./])common/rpc/rpc_connection\.cpp' "$work/program" ||
  fail "the program names no common/rpc/rpc_connection.cpp"
if grep -a -q -F './common/' "$work/program"; then fail "the program logs ./common/ paths"; fi
echo "stack clash and CET protection; source paths as in any build"

# Dependencies come from the program's shared libraries, and this machine, where
# the program was just built, has every one of them.
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libc6 libssl3 libprotobuf libboost-log systemd-standalone-sysusers; do
  [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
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
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/client"
touch "$root/var/lib/dpkg/status"
# /etc stays the host's but for /etc/client, which is the root's: an overlay takes
# the mount point, so that the host's /etc is not written to.
mkdir -p "$work/etc"
mount -t tmpfs tmpfs "$work/etc"
mkdir "$work/etc/upper" "$work/etc/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc/upper,workdir=$work/etc/work" /etc
mkdir -p /etc/client
mount --bind "$root/etc/client" /etc/client
# The dependencies are checked above against this machine; the empty root has none.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
dpkg_root -i "$deb"
exe=$root/usr/lib/client/client
[ -x "$exe" ] || fail "no program at /usr/lib/client/client"
[ "$(readlink -f "$root/usr/bin/client")" = "$exe" ] || fail "/usr/bin/client does not lead to the program"
[ "$(readlink "$root/usr/lib/client/client.conf")" = /etc/client/client.conf ] ||
  fail "client.conf beside the program is not a link to /etc/client/client.conf"
for f in lib/systemd/system/client.service usr/lib/sysusers.d/client.conf \
         usr/share/man/man1/client.1.gz usr/share/doc/client/copyright \
         usr/share/doc/client/examples/client-dashboard.json usr/share/doc/client/examples/client-alerts.yml; do
  [ -f "$root/$f" ] || fail "/$f not installed"
done
if readelf -S "$exe" | grep -q -E '\.debug_info|\.symtab'; then fail "the program is not stripped"; fi
echo "program: $(stat -c %s "$exe") bytes, stripped"
account=$(awk -F: '$1 == "_client" { print $3 ":" $4 }' "$root/etc/passwd")
[ -n "$account" ] || fail "postinst made no _client user"
[ "$(stat -c '%a %u:%g' "$root/var/log/client")" = "750 $account" ] ||
  fail "/var/log/client is not _client's with mode 0750: $(stat -c '%a %u:%g' "$root/var/log/client")"
# client.conf may hold a proxy's password: root's, readable by the service's group.
[ "$(stat -c '%a %u:%g' "$root/etc/client/client.conf")" = "640 0:${account#*:}" ] ||
  fail "client.conf is not root:_client 0640: $(stat -c '%a %u:%g' "$root/etc/client/client.conf")"
grep -q -x 'monitor_log=/var/log/client/client_monitor.log' "$root/etc/client/client.conf" ||
  fail "the shipped client.conf does not keep the monitor log in /var/log/client"
# One version: the changelog's, the package's and the program's. The package is
# built from a copy of the tree without git, so --version names no commit.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package is not version $version"
for verb in -v --version; do
  said=$("$exe" "$verb")
  [ "$said" = "client $version" ] || fail "client $verb says \"$said\", not \"client $version\""
done

echo "== run the installed program as the unit does"
mkdir -p "$work/log" "$work/run"
start_peers "$bin" "page $RANDOM$RANDOM through the packaged client" pkg pkg-password

# The operator's edits to the conffile: the gate, and logs, monitor log and pid file
# in scratch.
conf=$root/etc/client/client.conf
sed -i -e "s#^gatesvrip=.*#gatesvrip=127.0.0.1#" \
       -e "s#^gatesvrport=.*#gatesvrport=$gate_port#" \
       -e "s#^log_dir_path_linux=.*#log_dir_path_linux=$work/log/#" \
       -e "s#^monitor_log=.*#monitor_log=$work/log/client_monitor.log#" \
       -e "s#^pid_path=.*#pid_path=$work/run#" "$conf"
grep -q "^gatesvrport=$gate_port" "$conf" || fail "the example client.conf has no gatesvrport line"
monitor_log=$work/log/client_monitor.log
credentials=$root/etc/client/credentials
install -m 600 /dev/null "$credentials"
printf 'pkg\npkg-password\n' >"$credentials"

# The check names the file the operator edits, not the link beside the program.
check_status=0
"$exe" -t >"$work/check.out" 2>&1 || check_status=$?
# (It may fail where this machine has a _client user of its own, which it checks as.)
grep -q -E "^configuration check (passed: |failed: [0-9]+ problems? in )/etc/client/client.conf$" "$work/check.out" ||
  { cat "$work/check.out" >&2; fail "client -t (status $check_status) does not name /etc/client/client.conf"; }
if grep -q /usr/lib/client/client.conf "$work/check.out"; then fail "client -t names the link"; fi

# Its control socket in a runtime directory, as the unit's RuntimeDirectory= gives it.
mkdir -p "$work/run/unit"
RUNTIME_DIRECTORY=$work/run/unit "$exe" -d <"$credentials" >"$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)
wait_for 'is ready' 20 "$work/client.out"
curl -sS --max-time 15 -o "$work/fetched.html" "http://127.0.0.1:$mapped_port/index.html"
cmp "$work/www/index.html" "$work/fetched.html" || fail "the page changed on its way through the tunnel"
echo "page fetched through the installed program's tunnel"
# The operator's question, without the unit's environment: found by the socket
# option, and by pid_path when that names the runtime directory, as the packaged
# pid_path=/var/run/client names the unit's /run/client.
[ "$(stat -c %a "$work/run/unit/client.sock")" = 660 ] || fail "the control socket is not 0660"
"$exe" status --json --socket "$work/run/unit/client.sock" >"$work/status.json" ||
  fail "client status failed: $(cat "$work/status.json")"
grep -q "\"port\":$mapped_port," "$work/status.json" || fail "client status shows no port $mapped_port: $(cat "$work/status.json")"
sed -i -e "s#^pid_path=.*#pid_path=$work/run/unit#" "$conf"
"$exe" status >"$work/status.txt" || fail "client status found no instance by pid_path"
grep -q '^Gate link: logged_in as pkg' "$work/status.txt" || fail "client status: $(cat "$work/status.txt")"
sed -i -e "s#^pid_path=.*#pid_path=$work/run#" "$conf"
echo "client status answered for the running instance"

# systemctl reload runs the unit's ExecReload= with MAINPID and RUNTIME_DIRECTORY set:
# a refused file fails it with the reason, a good one passes.
reload_as_unit() {
  MAINPID=$client_pid RUNTIME_DIRECTORY=$work/run/unit \
    $(sed -n 's/^ExecReload=//p' "$root/lib/systemd/system/client.service" |
      sed "s#^/usr/lib/client/client#$exe#") >"$work/reload.out" 2>"$work/reload.err"
}
cp "$conf" "$work/client.conf.good"
echo "gate_tls=maybe" >>"$conf"
status=0
reload_as_unit || status=$?
[ "$status" = 1 ] || fail "ExecReload with a refused client.conf ended with $status"
grep -q '^reload refused: .*gate_tls' "$work/reload.err" ||
  fail "ExecReload did not say why: $(cat "$work/reload.err")"
cp "$work/client.conf.good" "$conf"
reload_as_unit || fail "ExecReload with a good client.conf failed: $(cat "$work/reload.err")"
echo "a refused reload fails ExecReload with its reason, a good one passes"

# systemctl stop sends the unit's KillSignal (SIGTERM by default) and waits.
kill_signal=$(sed -n 's/^KillSignal=//p' "$root/lib/systemd/system/client.service")
kill -"${kill_signal:-SIGTERM}" "$client_pid"
status=0
wait "$client_pid" || status=$?
[ "$status" = 0 ] || { cat "$work/client.out" >&2; fail "client ended with status $status on ${kill_signal:-SIGTERM}"; }
grep -q '^exit\.$' "$work/client.out" || fail "no \"exit.\" after ${kill_signal:-SIGTERM}"
status=0
"$exe" status --socket "$work/run/unit/client.sock" >/dev/null 2>&1 || status=$?
[ "$status" = 3 ] || fail "client status with nothing running ended with $status, not 3"
if grep -rq pkg-password "$work/log" "$work/client.out"; then fail "the password reached a log"; fi

echo "== upgrade under a running --start daemon, a download running through it"
# The same package under a higher version, as an upgrade brings it: repacked, not
# built again (the build is most of this test's time already).
upgrade_version="$version+upgrade1"
mkdir "$work/upgrade"
dpkg-deb -R "$deb" "$work/upgrade/tree"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/tree/DEBIAN/control"
upgrade_deb=$work/upgrade/client_${upgrade_version}.deb
dpkg-deb --root-owner-group -b "$work/upgrade/tree" "$upgrade_deb" >/dev/null
# A download that lasts a few seconds at the rate curl keeps to, longer than the
# upgrade: it must complete, every byte the one sent.
head -c $((12 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
"$exe" --start <"$credentials" >"$work/daemon.out" 2>&1
wait_for 'is ready' 20 "$work/daemon.out"
pid_file=$work/run/pid_client/client.pid
supervisor=$(cat "$pid_file")
alive "$supervisor" || fail "no supervisor behind the pid file"
[ -s "$monitor_log" ] || fail "no monitor log at $monitor_log"
old_supervisor=$supervisor
curl -sS --max-time 60 --limit-rate 2M -o "$work/big.fetched" \
  "http://127.0.0.1:$mapped_port/big.bin" 2>"$work/curl.err" &
curl_pid=$!
pids+=($curl_pid)
deadline=$((SECONDS + 20))
until [ "$(stat -c %s "$work/big.fetched" 2>/dev/null || echo 0)" -gt $((1024 * 1024)) ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the download through the daemon does not start"
  sleep 0.1
done
# The operator's own mode and owner outlive the upgrade.
chmod 600 "$conf"
chown 0:0 "$conf"
dpkg_root -i "$upgrade_deb"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' client)" = "$upgrade_version" ] ||
  fail "the upgrade did not install $upgrade_version"
grep -q "^gatesvrport=$gate_port" "$conf" || fail "the upgrade replaced the operator's client.conf"
[ "$(stat -c '%a %u:%g' "$conf")" = "600 0:0" ] ||
  fail "the upgrade changed client.conf's mode or owner: $(stat -c '%a %u:%g' "$conf")"
# The old daemon runs the program dpkg has just replaced; postinst has it hand over
# to the new one.
deadline=$((SECONDS + 20))
until supervisor=$(cat "$pid_file" 2>/dev/null) && [ -n "$supervisor" ] &&
      [ "$supervisor" != "$old_supervisor" ] && alive "$supervisor"; do
  [ "$SECONDS" -lt "$deadline" ] || { cat "$work/dpkg.log" >&2; fail "the upgrade left the daemon $old_supervisor as it was"; }
  sleep 0.1
done
if alive "$old_supervisor"; then fail "the daemon of the old program still runs"; fi
grep -q "MON_CONTROL| .*| verb=--restart| target_pid=$old_supervisor|" "$monitor_log" ||
  fail "the monitor log does not say the upgrade restarted the daemon"
grep -q "MON_CHILD_END| parent_pid=$old_supervisor| .*| status=exit 0| .*| cause=handed over to pid " "$monitor_log" ||
  fail "the monitor log does not record the old worker's handover: $(tail -n 5 "$monitor_log")"
grep -q "MON_HANDOVER| parent_pid=$old_supervisor| .*| msg=handed over with the pid file, supervisor ends|" "$monitor_log" ||
  fail "the monitor log does not record the handover: $(tail -n 5 "$monitor_log")"
deadline=$((SECONDS + 10))
until worker=$(pgrep -P "$supervisor" | head -n 1) && [ -n "$worker" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the new supervisor $supervisor has no worker"
  sleep 0.1
done
for process in "$supervisor" "$worker"; do
  program=$(readlink "/proc/$process/exe")
  [[ $program != *deleted* ]] || fail "process $process of the restarted daemon runs $program"
done
status=0
wait "$curl_pid" || status=$?
[ "$status" = 0 ] || fail "the download through the daemon broke at the upgrade: curl status $status: $(cat "$work/curl.err")"
[ "$(sha256sum <"$work/big.fetched")" = "$(sha256sum <"$work/www/big.bin")" ] ||
  fail "the download through the upgrade does not match what was sent"
echo "the download ran through the upgrade unbroken ($(stat -c %s "$work/big.fetched") bytes, digest matches)"
deadline=$((SECONDS + 30))
until curl -sS --max-time 5 -o "$work/fetched.html" "http://127.0.0.1:$mapped_port/index.html" 2>/dev/null &&
      cmp -s "$work/www/index.html" "$work/fetched.html"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no page through the restarted daemon"
  sleep 0.2
done
echo "the daemon was restarted on the new program, and new tunnels work"

echo "== purge while the user database is locked"
# A live process holds the lock, as a running passwd or useradd would.
printf '%s' "$$" >"$root/etc/passwd.lock"
dpkg_root --purge client
rm -f "$root/etc/passwd.lock"
if alive "$supervisor"; then fail "removing the package left the daemon running"; fi
grep -q 'system account _client was not removed' "$work/dpkg.log" ||
  { cat "$work/dpkg.log" >&2; fail "purge said nothing of the user it could not remove"; }
grep -q '^_client:' "$root/etc/passwd" || fail "the user is gone although userdel failed"

echo "== install and purge: nothing left"
dpkg_root -i "$deb"
touch "$credentials" "$root/usr/lib/client/client_monitor.log"
dpkg_root --purge client
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print |
       grep -v -E '^\./etc/(passwd|group|shadow|gshadow|\.pwd\.lock)-?$' || true)
[ -z "$left" ] || fail "purge left files behind: $left"
if grep -q '^_client:' "$root/etc/passwd" "$root/etc/group" 2>/dev/null; then
  fail "purge left the _client user"
fi
echo "package test passed"
