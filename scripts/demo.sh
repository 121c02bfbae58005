#!/usr/bin/env bash
# Builds the project, then tunnels a web page on one machine: a small HTTP server,
# devrelay and devgate on loopback, and `client -d demo demo-password` logged in to
# that gate. The page is fetched through the port the gate told the client to open
# and must come back byte for byte. Everything started here is stopped on exit;
# the exit status is 0 only when the page came through unchanged.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# Only what the demo runs, unless the caller asks for more (BUILD_TARGETS="" builds all).
BUILD_TARGETS=${BUILD_TARGETS-client devgate devrelay} "$root/scripts/build.sh"
bin=${BUILD_DIR:-$root/build}/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/client-demo.XXXXXX")
pids=()
ok=0

cleanup() {
  set +e
  # The client first, with SIGINT as at a terminal: it prints "exit." and ends.
  if [ -n "${client_pid:-}" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -INT "$client_pid"
    local deadline=$((SECONDS + 5))
    while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$client_pid" 2>/dev/null; do sleep 0.1; done
    kill -KILL "$client_pid" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" ${client_pid:-}; do wait "$pid" 2>/dev/null; done
  if [ -s "$work/client.out" ]; then
    echo "== client, last lines after stopping:"
    tail -n 3 "$work/client.out"
  fi
  if [ "$ok" = 1 ]; then
    rm -rf "$work"
    echo "== demo passed: the page came through the tunnel unchanged."
  else
    echo "== demo FAILED; files kept in $work" >&2
  fi
}
trap cleanup EXIT

say() { echo "== $*"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to $2 seconds for a line matching $1 in file $3.
wait_for() {
  local pattern=$1 deadline=$((SECONDS + $2)) file=$3
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$pattern\" in $file:" >&2
  cat "$file" >&2 2>/dev/null || true
  return 1
}

# The port at the end of a "... listening on IP:PORT" line.
listening_port() { grep -m1 'listening on' "$1" | sed 's/.*://'; }

cd "$work"

say "scratch directory $work"
mkdir -p www log
token=$(python3 -c 'import secrets; print(secrets.token_hex(8))')
cat > www/index.html <<HTML
<!doctype html>
<html><body>
<p>client demo page: this line came through the gate's tunnel ($token).</p>
</body></html>
HTML

http_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory www "$http_port" > http.log 2>&1 &
pids+=($!)
deadline=$((SECONDS + 5))
until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$http_port/"; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "the HTTP server did not start:" >&2; cat http.log >&2; exit 1; }
  sleep 0.1
done
say "HTTP server on 127.0.0.1:$http_port"

"$bin/devrelay" --listen 127.0.0.1:0 < /dev/null > relay.out 2>&1 &
pids+=($!)
wait_for 'devrelay listening on' 5 relay.out
relay_port=$(listening_port relay.out)

mapped_port=$(free_port)
cat > devgate.ini <<INI
[gate]
listen_ip=127.0.0.1
listen_port=0
relay_ip=127.0.0.1
relay_port=$relay_port
[user.demo]
password_md5=$(printf %s demo-password | md5sum | cut -d' ' -f1)
map1=$mapped_port 127.0.0.1 $http_port
INI
"$bin/devgate" -c devgate.ini < /dev/null > gate.out 2>&1 &
pids+=($!)
wait_for 'devgate listening on' 5 gate.out
gate_port=$(listening_port gate.out)
say "devrelay on 127.0.0.1:$relay_port, devgate on 127.0.0.1:$gate_port (demo maps port $mapped_port to the HTTP server)"

cp "$bin/client" ./client
cat > client.conf <<CONF
[default]
log_dir_path_linux=$work/log/
log_file_name=client
pid_path=$work
log_level=3
nodelay_flag=1
[server]
gatesvrip=127.0.0.1
gatesvrport=$gate_port
CONF

say "starting ./client -d demo demo-password"
./client -d demo demo-password < /dev/null > client.out 2>&1 &
client_pid=$!
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q 'is ready' client.out && break
  kill -0 "$client_pid" 2>/dev/null || break  # it ends at once when the login fails
  sleep 0.1
done
grep -q 'is ready' client.out || { echo "the client never reported its port ready:" >&2; cat client.out >&2; exit 1; }

say "fetching http://127.0.0.1:$mapped_port/index.html through the tunnel"
curl -sS --max-time 15 -o fetched.html "http://127.0.0.1:$mapped_port/index.html"
cat fetched.html

say "client terminal output"
cat client.out
say "client log: login, listen order, accept, connection flag, data phase"
grep -h -E 'login|OnListenRequestMessage|handleAccept|OnStartConnResp|on_startProxy' log/*.log 2>/dev/null || echo "(no log lines found in $work/log)"
say "devgate events"
cat gate.out
say "devrelay events"
cat relay.out

cmp -s www/index.html fetched.html || { echo "the page fetched through the tunnel differs from the original" >&2; exit 1; }
ok=1
