# Sourced by the packaging tests: their messages, waits and the peers a run of the
# client talks to. The caller sets `work` (a scratch folder) and `pids` (an array
# its clean-up kills) before start_peers.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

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
# A port number for the client to listen on (the gate maps it), where the listener
# cannot bind port 0 and report back: one outside the kernel's ephemeral range, which
# every port-0 bind on the machine draws from (so no other test can be handed it
# meanwhile), and free when checked.
client_port() {
  python3 - <<'PY'
import random, socket
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
ports = list(range(1024, low)) + list(range(high + 1, 65536))
random.shuffle(ports)
for port in ports[:500]:
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    raise SystemExit("no free port outside the ephemeral range")
PY
}

# A web server with one page, $work/www/index.html holding $3, and the built devrelay
# and devgate ($1 = the bin folder), the gate knowing user $4 with password $5 and
# mapping a free port to the page. Sets http_port, relay_port, mapped_port and
# gate_port.
#   start_peers BIN PAGE_TEXT USER PASSWORD
start_peers() {
  local bin=$1 page=$2 user=$3 password=$4
  mkdir -p "$work/www"
  echo "$page" >"$work/www/index.html"
  python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/http.log" 2>&1 &
  pids+=($!)
  wait_for 'Serving HTTP on' 10 "$work/http.log"
  http_port=$(grep -m1 'Serving HTTP on' "$work/http.log" | sed 's/.* port \([0-9]*\) .*/\1/')
  "$bin/devrelay" --listen 127.0.0.1:0 </dev/null >"$work/relay.out" 2>&1 &
  pids+=($!)
  wait_for 'devrelay listening on' 10 "$work/relay.out"
  relay_port=$(grep -m1 'listening on' "$work/relay.out" | sed 's/.*://')
  mapped_port=$(client_port)
  cat >"$work/devgate.ini" <<INI
[gate]
listen_ip=127.0.0.1
listen_port=0
relay_ip=127.0.0.1
relay_port=$relay_port
[user.$user]
password_md5=$(printf %s "$password" | md5sum | cut -d' ' -f1)
map1=$mapped_port 127.0.0.1 $http_port
INI
  "$bin/devgate" -c "$work/devgate.ini" </dev/null >"$work/gate.out" 2>&1 &
  pids+=($!)
  wait_for 'devgate listening on' 10 "$work/gate.out"
  gate_port=$(grep -m1 'listening on' "$work/gate.out" | sed 's/.*://')
}
