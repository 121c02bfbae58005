#!/usr/bin/env bash
# Builds the project, then tunnels a web page on one machine: a small HTTP server,
# devrelay and devgate on loopback, and `client -d demo demo-password` logged in to
# that gate. The page is fetched through the port the gate told the client to open
# and must come back byte for byte. Everything started here is stopped on exit;
# the exit status is 0 only when the page came through unchanged.
#
#   scripts/demo.sh --tls   the same with TLS on both links: a throwaway authority and
#                           certificates for devgate and devrelay are made with the
#                           openssl command in the scratch directory, and the client
#                           verifies both (gate_tls, relay_tls) against that authority
set -euo pipefail

tls=0
case "${1:-}" in
  "") ;;
  --tls) tls=1 ;;
  *) echo "usage: $0 [--tls]" >&2; exit 2 ;;
esac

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

# A throwaway authority and, signed by it, one certificate each for the gate and the
# relay, valid for their loopback address and a name (P-256 keys, one day).
make_pki() {
  mkdir -p pki
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=client demo authority" -keyout pki/ca.key -out pki/ca.pem 2>/dev/null
  local name
  for name in gate relay; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=$name.demo" -keyout "pki/$name.key" -out "pki/$name.csr" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:$name.demo,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "keyUsage=digitalSignature" "extendedKeyUsage=serverAuth" > "pki/$name.ext"
    openssl x509 -req -in "pki/$name.csr" -CA pki/ca.pem -CAkey pki/ca.key -CAcreateserial \
      -days 1 -extfile "pki/$name.ext" -out "pki/$name.pem" 2>/dev/null
  done
}
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || { echo "--tls needs the openssl command (Debian: openssl)" >&2; exit 1; }
  make_pki
  say "TLS on both links: authority $work/pki/ca.pem, certificates for gate.demo and relay.demo"
fi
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

relay_args=(--listen 127.0.0.1:0)
if [ "$tls" = 1 ]; then
  printf '%s\n' "[relay]" "tls_cert_file=$work/pki/relay.pem" "tls_key_file=$work/pki/relay.key" > devrelay.ini
  relay_args=(-c devrelay.ini "${relay_args[@]}")
fi
"$bin/devrelay" "${relay_args[@]}" < /dev/null > relay.out 2>&1 &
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
if [ "$tls" = 1 ]; then
  sed -i "/^\[user.demo\]/i tls_cert_file=$work/pki/gate.pem\ntls_key_file=$work/pki/gate.key" devgate.ini
fi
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
; as the packaged configuration: the relay is dialed while the gate answers
relay_early_dial=1
CONF
if [ "$tls" = 1 ]; then
  cat >> client.conf <<CONF
gate_tls=1
gate_ca_file=$work/pki/ca.pem
gate_server_name=gate.demo
relay_tls=1
relay_ca_file=$work/pki/ca.pem
relay_server_name=relay.demo
CONF
fi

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

# The tunnel ends when the HTTP server closes its connection: a clean end, which
# devrelay passes on (under TLS as close_notify), never a cut.
deadline=$((SECONDS + 5))
until grep -q 'noticeStopped|' log/*.log 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done

say "client terminal output"
cat client.out
say "client log: login, listen order, accept, connection flag, data phase, the end"
grep -h -E 'login|hand shake|OnListenRequestMessage|handleAccept|OnStartConnResp|on_startProxy|handle_proxy_read|relayFailed|noticeStopped' log/*.log 2>/dev/null || echo "(no log lines found in $work/log)"
say "devgate events"
cat gate.out
say "devrelay events"
cat relay.out

cmp -s www/index.html fetched.html || { echo "the page fetched through the tunnel differs from the original" >&2; exit 1; }
grep -q 'noticeStopped|' log/*.log || { echo "the tunnel did not end after the page" >&2; exit 1; }
if grep -q 'relayFailed|' log/*.log; then
  echo "the tunnel's clean end was taken for a failed relay connection (a cut)" >&2
  exit 1
fi
if [ "$tls" = 1 ]; then
  # Both links verified: the gate link's handshake and the tunnel's relay handshake.
  [ "$(cat log/*.log | grep -c 'msg=hand shake ok|')" -ge 2 ] &&
    grep -q 'on_startProxy| isssl=1|' log/*.log ||
    { echo "the links did not both run over TLS" >&2; exit 1; }
fi
ok=1
