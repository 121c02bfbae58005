#!/usr/bin/env python3
"""The benchmark suite behind scripts/bench.sh.

Every contender sits in the same slot between the same endpoints, on loopback:

    local program --> slot --> benchrelay --> target
    (iperf3 / sockperf / wrk client)        (iperf3 / sockperf server, nginx)

    slot "no hop"          nothing: the local program talks to a plain forwarder of
                           benchrelay, so the row is the relay hop's own ceiling
    slot socat, haproxy    forwarding to a plain forwarder of the same benchrelay; haproxy
                           twice: as packaged (no splicing) and with splice-request and
                           splice-response, its best configuration for bulk
    slot client            the client's mapped port; the client logs in to benchgate,
                           which grants every tunnel at once, and speaks the 78-byte
                           handshake to benchrelay's handshake listener

Over TLS (the "tls" section), the hop is benchrelay's TLS listeners (a test
authority made by the suite, P-256 keys): the client with relay_tls=1 speaks the
handshake to its TLS handshake listener; haproxy, with ssl on its server line
(verify required against the same authority), goes to a TLS forwarder of the same
process. Both resume TLS sessions as they do by default.

One benchrelay process carries every contender's tunnels, so the relay hop is the
same for all. Each measurement runs BENCH_RUNS times (default 5), the contenders
taking turns within each round so that a change in the machine's load touches all of
them alike; tables show the median with the minimum and maximum beside it.

Rows with real round trips (the "rtt" section, as root): the client host, the
gate and the relay each in a network namespace of their own (bench/netns_bed.py),
the gate link and the relay link delayed by vde wirefilter at the packet level, 20
and 80 ms each, and 80/10 and 10/80 ms. The slots are no hop, haproxy, the client,
the client with relay_early_dial=1 (where the binary has the setting; otherwise its
rows say "not available"), each plain and over TLS; bench/ttfb_probe.py, on the
client host, times the first byte of fresh connections one at a time and 32 at
once, and each link's round trip beside them. BENCH_RTT_RUNS rounds (default 3, 1
with BENCH_QUICK) of 30 connections one at a time and 32 × 8 at once (10 and 32 × 2
with BENCH_QUICK) per slot and row; BENCH_RTT_ROWS="GATE/RELAY,..." (in ms) picks
other rows.

Environment: BENCH_QUICK=1 (one run per measurement, for trying the suite out),
BENCH_RUNS (default 5), BENCH_SECONDS (the length of each bulk, latency and set-up
run, default 2), BENCH_ONLY (a comma list of footprint, bulk, latency, setup, tls,
rtt, handover).

The "handover" section (bench/handover_bench.py) restarts a client that holds 1,000
and then 10,000 idle tunnels (1,000 only with BENCH_QUICK=1; BENCH_HANDOVER_TUNNELS
sets the list) along both roads, systemd's store and `client --restart`, on a bed of
its own. Run alone (BENCH_ONLY=handover), it replaces its own section of an existing
results file and leaves the others as they are.

For tuning: BENCH_VARIANTS="label=DIR,..." adds, for each label, a client run from
DIR/client (another build) to the same rounds, so that builds are compared under the
same load; BENCH_SLOTS (a comma list of nohop, haproxy, haproxy-splice, client, socat)
keeps only those of the usual slots.
"""

import argparse
import atexit
import datetime
import json
import math
import os
import platform
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import netns_bed

GIB = float(1 << 30)
CLK_TCK = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    """One measurement or one contender failed; the suite goes on without it."""


def say(text):
    print("bench: " + text, flush=True)


# ---- processes ---------------------------------------------------------------------


class Processes:
    """Every process the suite starts, each in a session of its own, so that a
    contender's helpers (socat's forked children, nginx's worker) end with it."""

    def __init__(self, work):
        self.work = work
        self.running = []

    def start(self, name, argv, cwd=None, stop_signal=signal.SIGTERM):
        out = open(os.path.join(self.work, name + ".out"), "wb")
        proc = subprocess.Popen(argv, cwd=cwd or self.work, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        proc.bench_name = name
        proc.bench_out = out.name
        proc.bench_stop_signal = stop_signal
        self.running.append(proc)
        return proc

    def output(self, proc):
        with open(proc.bench_out, "r", errors="replace") as f:
            return f.read()

    def wait_output(self, proc, pattern, timeout=10, count=1):
        """The count-th match of pattern in the process's output; fails when the
        process ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        while True:
            matches = list(re.finditer(pattern, self.output(proc), re.M))
            if len(matches) >= count:
                return matches[count - 1]
            if proc.poll() is not None:
                raise BenchError("%s ended (status %s) before \"%s\": %s" % (
                    proc.bench_name, proc.returncode, pattern, self.tail(proc)))
            if time.monotonic() > deadline:
                raise BenchError("%s: no \"%s\" within %d s: %s" % (
                    proc.bench_name, pattern, timeout, self.tail(proc)))
            time.sleep(0.05)

    def tail(self, proc, lines=3):
        return " | ".join(self.output(proc).strip().splitlines()[-lines:])

    def stop(self, proc, timeout=5):
        if proc not in self.running:
            return
        self.running.remove(proc)
        try:
            os.killpg(proc.pid, proc.bench_stop_signal)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        # Whatever is left of its session: forked children, a hung process.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


def cpu_seconds(procs):
    """User and system CPU of every live process in the sessions of procs, plus what
    their reaped children used: a contender's whole cost, forked helpers included.

    /proc is read in ascending pid order, parents before their children, so a child
    reaped during a scan goes missing from it instead of being counted twice; the scan
    is repeated until two in a row see the same processes."""
    sessions = {p.pid for p in procs}
    last = None
    for _ in range(20):
        seen = {}
        for entry in sorted((e for e in os.listdir("/proc") if e.isdigit()), key=int):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue  # ended meanwhile
            # fields[0] is the state (field 3); session is field 6, utime..cstime 14..17.
            if int(fields[3]) in sessions:
                seen[entry] = sum(int(x) for x in fields[11:15])
        if last is not None and set(seen) == set(last):
            break
        last = seen
        time.sleep(0.05)
    return sum(seen.values()) / float(CLK_TCK)


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def pss_kib(pid):
    """Proportional set size: shared pages (the libraries, most of an idle client's
    RSS) counted as a share among the processes that map them. None where the kernel
    has no smaps_rollup (before 4.14)."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def threads(pid):
    return int(proc_status(pid)["Threads"])


# Ports free_port() has handed out: each is only bound later, by whoever asked, so
# the bind test alone would hand the same free number out twice.
_ports_given = set()


def free_port():
    """A loopback port below the ephemeral range (so no one's port-0 bind takes it
    meanwhile) that nobody uses now and that no earlier call has handed out."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port in _ports_given:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        _ports_given.add(port)
        return port
    raise BenchError("no free port found")


def run(argv, timeout, check=True):
    """The output of a finished command; with check, a non-zero status fails."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError("%s did not finish within %d s" % (argv[0], timeout))
    text = done.stdout.decode(errors="replace")
    if check and done.returncode != 0:
        raise BenchError("%s ended with status %d: %s" % (
            argv[0], done.returncode, " | ".join(text.strip().splitlines()[-3:])))
    return text


# ---- the fixed parts: targets, relay, gate -----------------------------------------


def write_nginx_conf(root, ip, port):
    """The target of the set-up rows: one worker answering "ok" to every request."""
    os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
    conf = os.path.join(root, "nginx.conf")
    temp = "".join("  %s_temp_path %s/tmp/%s;\n" % (kind, root, kind)
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
%(temp)s  server {
    listen %(ip)s:%(port)d backlog=4096;
    location / { return 200 "ok\\n"; }
  }
}
""" % {"root": root, "temp": temp, "ip": ip, "port": port})
    return conf


class Bed:
    """Targets, benchrelay and benchgate, shared by every contender."""

    def __init__(self, procs, bindir, work):
        self.procs = procs
        self.bindir = bindir
        self.work = work
        self.iperf = {}

    def start(self, extra_targets):
        # Two iperf3 servers: each serves one test at a time, and the bidirectional
        # test runs an upload and a download at once.
        self.iperf_ports = {"iperf": free_port(), "iperf2": free_port()}
        for name in self.iperf_ports:
            self.start_iperf(name)
        self.sockperf_port = free_port()
        self.sockperf = self.procs.start("sockperf-server", [
            "sockperf", "server", "--tcp", "-i", "127.0.0.1", "-p", str(self.sockperf_port)])
        self.nginx_port = free_port()
        self.start_nginx()
        self.targets = dict(self.iperf_ports, sockperf=self.sockperf_port, http=self.nginx_port)
        self.targets.update(extra_targets)

        argv = [os.path.join(self.bindir, "benchrelay"), "--handshake", "127.0.0.1:0"]
        for name in sorted(self.targets):
            argv += ["--forward", "127.0.0.1:0=127.0.0.1:%d" % self.targets[name]]
        self.make_tls_files()
        argv += ["--tls-cert", self.tls_cert, "--tls-key", self.tls_key,
                 "--tls-handshake", "127.0.0.1:0"]
        for name in TLS_TARGETS:
            argv += ["--tls-forward", "127.0.0.1:0=127.0.0.1:%d" % self.targets[name]]
        self.relay = self.procs.start("benchrelay", argv)
        self.relay_handshake = int(self.procs.wait_output(
            self.relay, r"^benchrelay handshake on 127\.0\.0\.1:(\d+)$").group(1))
        self.forward = {}
        for name in sorted(self.targets):
            m = self.procs.wait_output(
                self.relay, r"^benchrelay forward on 127\.0\.0\.1:(\d+) to 127\.0\.0\.1:%d$" %
                self.targets[name])
            self.forward[name] = int(m.group(1))
        self.tls_handshake = int(self.procs.wait_output(
            self.relay, r"^benchrelay tls handshake on 127\.0\.0\.1:(\d+)$").group(1))
        self.tls_forward = {}
        for name in TLS_TARGETS:
            m = self.procs.wait_output(
                self.relay, r"^benchrelay tls forward on 127\.0\.0\.1:(\d+) to 127\.0\.0\.1:%d$" %
                self.targets[name])
            self.tls_forward[name] = int(m.group(1))
        self.wait_listening(self.sockperf_port, self.sockperf)

    def make_tls_files(self):
        """A test authority and the relay's certificate from it (relay.test and
        127.0.0.1), P-256 as a current deployment would choose."""
        d = os.path.join(self.work, "tls")
        os.makedirs(d, exist_ok=True)
        self.tls_ca = os.path.join(d, "ca.pem")
        self.tls_cert = os.path.join(d, "relay.pem")
        self.tls_key = os.path.join(d, "relay.key")
        ext = os.path.join(d, "relay.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s,IP:127.0.0.1\n" % TLS_NAME)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run(["openssl", "req", "-x509"] + key + [
            "-keyout", os.path.join(d, "ca.key"), "-out", self.tls_ca, "-days", "2",
            "-subj", "/CN=client bench CA"], 30)
        run(["openssl", "req"] + key + [
            "-keyout", self.tls_key, "-out", os.path.join(d, "relay.csr"),
            "-subj", "/CN=" + TLS_NAME], 30)
        run(["openssl", "x509", "-req", "-in", os.path.join(d, "relay.csr"), "-CA", self.tls_ca,
             "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2",
             "-extfile", ext, "-out", self.tls_cert], 30)

    def start_iperf(self, name):
        """(Re)starts one iperf3 server: after a failed test one may wait for good on
        the control connection of its dead client."""
        if name in self.iperf:
            self.procs.stop(self.iperf[name])
        port = self.iperf_ports[name]
        self.iperf[name] = self.procs.start(name + "-server", [
            "iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)])
        self.wait_listening(port, self.iperf[name])

    def start_nginx(self):
        conf = write_nginx_conf(os.path.join(self.work, "nginx"), "127.0.0.1", self.nginx_port)
        self.nginx = self.procs.start("nginx", ["nginx", "-p", os.path.dirname(conf), "-c", conf])
        self.wait_listening(self.nginx_port, self.nginx)

    def start_gate(self, maps, tls_maps):
        """Two gates, alike but for the relay endpoint they give at login: the plain
        handshake listener, or the TLS one."""
        self.gate, self.gate_port = self.gate_process("benchgate", maps, self.relay_handshake)
        self.tls_gate, self.tls_gate_port = self.gate_process("benchgate-tls", tls_maps,
                                                              self.tls_handshake)

    def gate_process(self, name, maps, relay_port):
        argv = [os.path.join(self.bindir, "benchgate"), "--listen", "127.0.0.1:0",
                "--relay", "127.0.0.1:%d" % relay_port]
        for user, publicport, target in maps:
            argv += ["--map", "%s@%d=127.0.0.1:%d" % (user, publicport, target)]
        proc = self.procs.start(name, argv)
        port = int(self.procs.wait_output(
            proc, r"^benchgate listening on 127\.0\.0\.1:(\d+)$").group(1))
        return proc, port

    def alive(self):
        for p in [self.relay, self.gate, self.tls_gate, self.sockperf,
                  self.nginx] + list(self.iperf.values()):
            if p.poll() is not None:
                raise BenchError("%s has ended (status %s): %s" % (
                    p.bench_name, p.returncode, self.procs.tail(p)))

    def wait_listening(self, port, proc, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                pass
            if proc.poll() is not None:
                raise BenchError("%s ended (status %s): %s" % (
                    proc.bench_name, proc.returncode, self.procs.tail(proc)))
            if time.monotonic() > deadline:
                raise BenchError("%s does not listen on %d" % (proc.bench_name, port))
            time.sleep(0.05)


# ---- contenders ----------------------------------------------------------------------


class Contender:
    """One slot: where each target is reached, and which processes it costs."""

    name = ""
    charged = True  # False for "no hop": nothing of its own to charge CPU to
    gated = False  # True for the client: each of its tunnels costs benchgate a call too

    def __init__(self, bed):
        self.bed = bed
        self.procs = []
        self.ports = {}

    def start(self):
        pass

    def alive(self):
        self.bed.alive()
        for p in self.procs:
            if p.poll() is not None:
                raise BenchError("%s has ended (status %s): %s" % (
                    p.bench_name, p.returncode, self.bed.procs.tail(p)))

    def cpu(self):
        return cpu_seconds(self.procs)

    def gate(self):
        """The gate whose CPU a tunnel of this slot costs (for a gated slot)."""
        return self.bed.gate


class NoHop(Contender):
    name = "no hop (relay hop only)"
    charged = False

    def start(self):
        self.ports = dict(self.bed.forward)


SOCAT_DEFAULT = "socat (default)"
# What every contender's slot leads to.
SLOT_TARGETS = ("iperf", "iperf2", "sockperf", "http")
# What the slots over TLS lead to, and the name the relay's certificate carries.
TLS_TARGETS = ("iperf", "iperf2", "http")
TLS_NAME = "relay.test"


class Socat(Contender):
    def __init__(self, bed, buffer_size=None):
        Contender.__init__(self, bed)
        self.buffer_size = buffer_size
        self.name = "socat -b %d" % buffer_size if buffer_size else SOCAT_DEFAULT

    def start(self):
        for target in SLOT_TARGETS:
            port = free_port()
            argv = ["socat"]
            if self.buffer_size:
                argv += ["-b", str(self.buffer_size)]
            argv += ["TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=4096" % port,
                     "TCP:127.0.0.1:%d" % self.bed.forward[target]]
            proc = self.bed.procs.start("socat%s-%s" % (self.buffer_size or "", target), argv)
            self.procs.append(proc)
            self.bed.wait_listening(port, proc)
            self.ports[target] = port


class Haproxy(Contender):
    name = "haproxy 2.6, TCP mode"
    # haproxy leaves kernel splicing off unless told; the spliced row is its best
    # configuration for bulk, and the one the client's bulk figures are held against.
    options = ""
    targets = SLOT_TARGETS
    conf_name = "haproxy"

    def server(self, target):
        return "127.0.0.1:%d" % self.bed.forward[target]

    def command(self, conf):
        return ["haproxy", "-db", "-f", conf]

    def start(self):
        conf = os.path.join(self.bed.work, self.conf_name + ".cfg")
        text = """global
  # Enough for the set-up test; each connection takes two descriptors.
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 120s
  timeout server 120s
%s""" % self.options
        for target in self.targets:
            port = free_port()
            self.ports[target] = port
            text += """frontend %(t)s
  bind 127.0.0.1:%(port)d
  default_backend %(t)s
backend %(t)s
  server %(t)s %(server)s
""" % {"t": target, "port": port, "server": self.server(target)}
        with open(conf, "w") as f:
            f.write(text)
        proc = self.bed.procs.start(os.path.basename(conf)[:-4], self.command(conf))
        self.procs.append(proc)
        for port in self.ports.values():
            self.bed.wait_listening(port, proc)


class HaproxySplice(Haproxy):
    name = "haproxy 2.6, TCP mode, splice"
    # splice-auto would splice only once haproxy guesses a stream is bulk; both
    # directions always spliced is what the relay hop and the client do.
    options = "  option splice-request\n  option splice-response\n"
    conf_name = "haproxy-splice"


class HaproxyTls(Haproxy):
    name = "haproxy 2.6, TCP mode, ssl to the relay"
    targets = TLS_TARGETS
    conf_name = "haproxy-tls"

    def server(self, target):
        # Verified as the client verifies: the same authority, the same name (sent as
        # SNI too). haproxy reuses its TLS sessions toward a server by default.
        return ("127.0.0.1:%d ssl verify required ca-file %s sni str(%s) verifyhost %s" %
                (self.bed.tls_forward[target], self.bed.tls_ca, TLS_NAME, TLS_NAME))


class Client(Contender):
    """The real client program, run as an operator would (`client -d USER PWD` with
    client.conf beside a copy of the binary), logged in to benchgate."""

    gated = True

    def __init__(self, bed, user, targets, name="client", extra_conf="", wrap=(),
                 ready_timeout=20, tls=False, bindir=None):
        Contender.__init__(self, bed)
        self.bindir = bindir or bed.bindir
        # Over TLS: logged in to the gate that gives the TLS relay endpoint.
        self.tls = tls
        self.name = name
        self.user = user
        self.targets = targets
        self.extra_conf = extra_conf
        # A command the client runs under (bench/profile_setup.py: valgrind), which
        # also makes it slower to come up.
        self.wrap = list(wrap)
        self.ready_timeout = ready_timeout
        self.ports = {t: free_port() for t in targets}

    def maps(self):
        return [(self.user, self.ports[t], self.bed.targets[t]) for t in self.targets]

    def start(self):
        home = tempfile.mkdtemp(prefix="client-", dir=self.bed.work)
        shutil.copy2(os.path.join(self.bindir, "client"), home)
        os.makedirs(os.path.join(home, "log"))
        with open(os.path.join(home, "client.conf"), "w") as f:
            f.write("""[default]
log_dir_path_linux=%(home)s/log/
log_file_name=client
pid_path=%(home)s
[server]
gatesvrip=%(gate_ip)s
gatesvrport=%(gate)d
listen_ip=127.0.0.1
%(extra)s""" % {"home": home, "gate": self.bed.tls_gate_port if self.tls else self.bed.gate_port,
       "gate_ip": getattr(self.bed, "gate_ip", "127.0.0.1"),
       "extra": self.extra_conf})
        proc = self.bed.procs.start("client-" + self.user,
                                    self.wrap + ["./client", "-d", self.user, "bench"],
                                    cwd=home, stop_signal=signal.SIGINT)
        self.procs.append(proc)
        self.pid = proc.pid
        self.home = home
        for t in self.targets:
            self.bed.procs.wait_output(
                proc, r"localport\(%d\) transfer to remote server\(127\.0\.0\.1:%d\) is ready" %
                (self.ports[t], self.bed.targets[t]), timeout=self.ready_timeout)

    def gate(self):
        return self.bed.tls_gate if self.tls else self.bed.gate

    def metrics(self):
        """The samples without labels of the client's metrics endpoint (metrics_listen
        in extra_conf), by name."""
        m = re.search(r"^metrics_listen=(\S+)$", self.extra_conf, re.M)
        if not m:
            raise BenchError("no metrics_listen")
        try:
            with socket.create_connection(tuple(m.group(1).rsplit(":", 1)), timeout=5) as s:
                s.sendall(b"GET /metrics HTTP/1.0\r\nHost: bench\r\n\r\n")
                text = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    text += chunk
        except OSError as e:
            raise BenchError("metrics: %s" % e)
        values = {}
        for line in text.decode(errors="replace").splitlines():
            parts = line.split()
            if len(parts) == 2 and not line.startswith("#") and "{" not in parts[0]:
                try:
                    values[parts[0]] = int(float(parts[1]))
                except ValueError:
                    pass
        return values

    def stop(self):
        for p in self.procs:
            self.bed.procs.stop(p)
        self.procs = []


# ---- rows with real round trips ---------------------------------------------------------

# (gate, relay) round trips in ms, set with wirefilter between network namespaces.
RTT_ROWS = ((20, 20), (80, 80), (80, 10), (10, 80))
RTT_CONNS = (1, 32)


def rtt_rows():
    """RTT_ROWS, or those of BENCH_RTT_ROWS ("GATE/RELAY,..." in ms)."""
    chosen = os.environ.get("BENCH_RTT_ROWS", "")
    if not chosen:
        return RTT_ROWS
    try:
        return tuple(tuple(int(x) for x in item.split("/")) for item in chosen.split(","))
    except ValueError:
        raise BenchError("BENCH_RTT_ROWS wants GATE/RELAY,... in ms, got %r" % chosen)

EARLY_DIAL = "relay_early_dial"
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ttfb_probe.py")


class RttBed:
    """The same programs as the loopback bed, on three hosts of netns_bed: benchgate
    on the gate host; benchrelay, with nginx behind it on its own loopback, on the
    relay host; the slots and the load (ttfb_probe.py) on the client host. Every slot
    reaches the relay host through the relay link's delay."""

    HTTP_PORT = 8080
    SINK_PORT = 7

    def __init__(self, procs, loopback):
        self.procs = procs
        self.bindir = loopback.bindir
        self.work = os.path.join(loopback.work, "rtt")
        os.makedirs(self.work, exist_ok=True)
        self.tls_ca, self.tls_cert, self.tls_key = (loopback.tls_ca, loopback.tls_cert,
                                                    loopback.tls_key)
        self.net = netns_bed.NetnsBed(self.work)
        # As the relay host sees it: the client's maps name it.
        self.targets = {"http": self.HTTP_PORT}
        self.gate = self.tls_gate = None

    def on(self, host, argv):
        return self.net.wrap(host) + argv

    def start(self):
        try:
            self.net.create()
        except (netns_bed.NetnsError, OSError, subprocess.SubprocessError) as e:
            raise BenchError("no network namespaces: %s" % e)
        self.gate_ip = self.net.ip("gate")
        rip = self.net.ip("relay")
        conf = write_nginx_conf(os.path.join(self.work, "nginx"), "127.0.0.1", self.HTTP_PORT)
        self.nginx = self.procs.start("rtt-nginx", self.on("relay", [
            "nginx", "-p", os.path.dirname(conf), "-c", conf]))
        self.relay = self.procs.start("rtt-benchrelay", self.on("relay", [
            os.path.join(self.bindir, "benchrelay"), "--handshake", rip + ":0",
            "--forward", "%s:0=127.0.0.1:%d" % (rip, self.HTTP_PORT),
            "--tls-cert", self.tls_cert, "--tls-key", self.tls_key,
            "--tls-handshake", rip + ":0",
            "--tls-forward", "%s:0=127.0.0.1:%d" % (rip, self.HTTP_PORT)]))
        port = lambda pattern: int(self.procs.wait_output(
            self.relay, pattern % re.escape(rip)).group(1))
        self.handshake = port(r"^benchrelay handshake on %s:(\d+)$")
        self.forward = port(r"^benchrelay forward on %s:(\d+) to ")
        self.tls_handshake = port(r"^benchrelay tls handshake on %s:(\d+)$")
        self.tls_forward = port(r"^benchrelay tls forward on %s:(\d+) to ")
        # Something to connect to on each far host, for the links' own round trips.
        self.sinks = [self.procs.start("rtt-sink-" + host, self.on(host, [
            sys.executable, PROBE, "sink", "%s:%d" % (self.net.ip(host), self.SINK_PORT)]))
            for host in ("gate", "relay")]
        self.links = ["--rtt", "gate=%s:%d" % (self.gate_ip, self.SINK_PORT),
                      "--rtt", "relay=%s:%d" % (rip, self.SINK_PORT)]
        for host, port in (("gate", self.SINK_PORT), ("relay", self.SINK_PORT),
                           ("relay", self.forward)):
            self.wait_on("%s:%d" % (self.net.ip(host), port))

    def start_gates(self, maps, tls_maps):
        self.gate, self.gate_port = self.gate_process("rtt-benchgate", maps, self.handshake)
        self.tls_gate, self.tls_gate_port = self.gate_process("rtt-benchgate-tls", tls_maps,
                                                              self.tls_handshake)

    def gate_process(self, name, maps, relay_port):
        argv = [os.path.join(self.bindir, "benchgate"), "--listen", self.gate_ip + ":0",
                "--relay", "%s:%d" % (self.net.ip("relay"), relay_port)]
        for user, publicport, target in maps:
            argv += ["--map", "%s@%d=127.0.0.1:%d" % (user, publicport, target)]
        proc = self.procs.start(name, self.on("gate", argv))
        port = int(self.procs.wait_output(
            proc, r"^benchgate listening on %s:(\d+)$" % re.escape(self.gate_ip)).group(1))
        return proc, port

    def probe(self, args, timeout):
        return run(self.on("client", [sys.executable, PROBE] + args), timeout)

    def wait_on(self, address, timeout=10):
        self.probe(["wait", address, "--timeout", str(timeout)], timeout + 10)

    def wait_listening(self, port, proc, timeout=10):
        # The slots listen on the client host's loopback.
        try:
            self.wait_on("127.0.0.1:%d" % port, timeout)
        except BenchError:
            if proc.poll() is not None:
                raise BenchError("%s ended (status %s): %s" % (
                    proc.bench_name, proc.returncode, self.procs.tail(proc)))
            raise

    def set_delays(self, gate_ms, relay_ms):
        try:
            self.net.set_delay("gate", gate_ms)
            self.net.set_delay("relay", relay_ms)
        except netns_bed.NetnsError as e:
            raise BenchError(str(e))

    def alive(self):
        for p in [self.relay, self.nginx, self.gate, self.tls_gate] + self.sinks:
            if p is not None and p.poll() is not None:
                raise BenchError("%s has ended (status %s): %s" % (
                    p.bench_name, p.returncode, self.procs.tail(p)))

    def close(self):
        self.net.close()


class RttSlot(Contender):
    """A slot of the round-trip rows: where the probe connects, and how."""

    tls = False

    def probe_target(self):
        return ["--target", "127.0.0.1:%d" % self.ports["http"]]


class RttNoHop(RttSlot):
    def __init__(self, bed, tls):
        RttSlot.__init__(self, bed)
        self.tls = tls
        self.name = "no hop" + (", TLS" if tls else "")

    def probe_target(self):
        rip = self.bed.net.ip("relay")
        if self.tls:
            return ["--target", "%s:%d" % (rip, self.bed.tls_forward),
                    "--tls", self.bed.tls_ca, TLS_NAME]
        return ["--target", "%s:%d" % (rip, self.bed.forward)]


class RttHaproxy(Haproxy, RttSlot):
    targets = ("http",)

    def __init__(self, bed, tls):
        Haproxy.__init__(self, bed)
        self.tls = tls
        self.name = "haproxy" + (", ssl to the relay" if tls else "")
        self.conf_name = "rtt-haproxy" + ("-tls" if tls else "")

    def server(self, target):
        rip = self.bed.net.ip("relay")
        if self.tls:
            return ("%s:%d ssl verify required ca-file %s sni str(%s) verifyhost %s" %
                    (rip, self.bed.tls_forward, self.bed.tls_ca, TLS_NAME, TLS_NAME))
        return "%s:%d" % (rip, self.bed.forward)

    def command(self, conf):
        return self.bed.on("client", Haproxy.command(self, conf))


class RttClient(Client, RttSlot):
    def __init__(self, bed, tls, early):
        name = "client" + (", %s=1" % EARLY_DIAL if early else "") + (", relay_tls" if tls else "")
        extra = "%s=1\n" % EARLY_DIAL if early else ""
        if tls:
            extra += "relay_tls=1\nrelay_ca_file=%s\nrelay_server_name=%s\n" % (
                bed.tls_ca, TLS_NAME)
        Client.__init__(self, bed, "rtt%s%s" % ("-early" if early else "", "-tls" if tls else ""),
                        ["http"], name=name, extra_conf=extra, wrap=bed.net.wrap("client"),
                        tls=tls)
        self.early = early


def has_setting(bindir, name):
    """Whether the client binary knows a setting: an unknown key is ignored without
    a word, so a slot that needs one would measure the client without it."""
    with open(os.path.join(bindir, "client"), "rb") as f:
        return name.encode() in f.read()


# ---- measurements --------------------------------------------------------------------


def cpu_cell(results, field):
    """The median of a CPU column, or a dash where it does not apply (no process of
    the slot's own, or no gate behind it)."""
    values = [r.get(field) for r in results]
    if not values or all(v is None for v in values):
        return "–"
    return median_cell(values, "%.3f")


def percentile(values, p):
    """Nearest rank: a value that was measured."""
    values = sorted(values)
    return values[max(1, math.ceil(p / 100.0 * len(values))) - 1]


def median_cell(values, fmt="%.2f"):
    values = [v for v in values if v is not None]
    if not values:
        return "failed"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt % med
    return (fmt + " (" + fmt + "–" + fmt + ")") % (med, min(values), max(values))


class Suite:
    def __init__(self, args, procs, bed):
        self.args = args
        self.procs = procs
        self.bed = bed
        self.failures = []
        self.notes = []
        self.results = {}  # (section, test, contender name) -> list of run results

    def record(self, key, value):
        self.results.setdefault(key, []).append(value)

    def attempt(self, what, fn):
        try:
            return fn()
        except BenchError as e:
            line = "%s failed: %s" % (what, e)
            say(line)
            self.failures.append(line)
            return None

    def rounds(self, contenders):
        """Each round, every contender once, starting one further along each time."""
        for r in range(self.args.runs):
            k = r % len(contenders)
            yield r, contenders[k:] + contenders[:k]

    # -- bulk ----------------------------------------------------------------------------

    def iperf_start(self, port, reverse, seconds):
        argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
        return subprocess.Popen(argv + (["-R"] if reverse else []), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def iperf_finish(self, proc, server, timeout):
        """Bytes and bits per second that the receiving end counted."""
        try:
            try:
                text = proc.communicate(timeout=timeout)[0].decode(errors="replace")
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise BenchError("iperf3 did not finish within %d s" % timeout)
            try:
                result = json.loads(text)
            except ValueError:
                raise BenchError("iperf3 gave no result: %s" % text.strip()[-200:])
            if "error" in result:
                raise BenchError("iperf3: " + result["error"])
            try:
                received = result["end"]["sum_received"]
                return received["bytes"], received["bits_per_second"]
            except KeyError as e:
                raise BenchError("iperf3 result without %s" % e)
        except BenchError:
            self.bed.start_iperf(server)
            raise

    def bulk_once(self, contender, mode):
        contender.alive()
        before = contender.cpu()
        relay_before = cpu_seconds([self.bed.relay])
        # iperf3's own --bidir tells its two streams apart only by the order in which
        # they reach the server; a slot that sets up connections in parallel (socat's
        # forks, haproxy's threads, the client's tunnels) may swap them, and then both
        # ends send on one stream and nothing arrives. Both directions at once are
        # therefore an upload and a download run together, in two tunnels.
        runs = {"upload": [("iperf", False)], "download": [("iperf", True)],
                "bidir": [("iperf", False), ("iperf2", True)]}[mode]
        started = [(self.iperf_start(contender.ports[server], reverse, self.args.seconds), server)
                   for server, reverse in runs]
        moved = rate = 0
        failure = None
        for proc, server in started:
            try:
                got = self.iperf_finish(proc, server, self.args.seconds + 20)
                moved += got[0]
                rate += got[1]
            except BenchError as e:
                failure = failure or e
        if failure:
            raise failure
        cpu = contender.cpu() - before
        relay_cpu = cpu_seconds([self.bed.relay]) - relay_before
        if moved <= 0:
            raise BenchError("nothing moved")
        gib = moved / GIB
        return {"gbps": rate / 1e9, "cpu": cpu / gib if contender.charged else None,
                "relay_cpu": relay_cpu / gib}

    def bulk(self, contenders, metrics_client):
        for mode in ("upload", "download", "bidir"):
            field = list(contenders)
            if mode == "upload" and metrics_client is not None:
                field.append(metrics_client)
            for r, order in self.rounds(field):
                for c in order:
                    what = "bulk %s, %s, run %d" % (mode, c.name, r + 1)
                    res = self.attempt(what, lambda: self.bulk_once(c, mode))
                    if res:
                        say("%s: %.2f Gbit/s" % (what, res["gbps"]))
                        self.record(("bulk", mode, c.name), res)

    # -- latency ---------------------------------------------------------------------------

    def sockperf(self, port, seconds):
        text = run(["sockperf", "ping-pong", "--tcp", "-i", "127.0.0.1", "-p", str(port),
                    "-m", "64", "-t", str(seconds), "--full-rtt"], seconds + 20)
        found = {}
        for m in re.finditer(r"percentile (\d+\.\d+) =\s*([\d.]+)", text):
            found[m.group(1)] = float(m.group(2))
        try:
            return {"p50": found["50.000"], "p99": found["99.000"], "p999": found["99.900"]}
        except KeyError:
            raise BenchError("sockperf gave no percentiles: %s" % text.strip()[-200:])

    def latency_once(self, contender, loaded):
        contender.alive()
        bulk = None
        if loaded:
            # A bulk upload in another tunnel of the same slot, under way before the
            # ping-pong starts and until after sockperf's measured window (which leaves
            # out its first 0.4 s of warm-up) has closed.
            bulk = subprocess.Popen(
                ["iperf3", "-c", "127.0.0.1", "-p", str(contender.ports["iperf"]),
                 "-t", str(self.args.seconds + 1)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            time.sleep(0.5)
        try:
            if bulk is not None and bulk.poll() is not None:
                raise BenchError("the bulk transfer beside it ended early: %s" %
                                 bulk.stdout.read().decode(errors="replace").strip()[-200:])
            return self.sockperf(contender.ports["sockperf"], self.args.seconds)
        finally:
            if bulk is not None:
                try:
                    out, _ = bulk.communicate(timeout=self.args.seconds + 20)
                    if bulk.returncode != 0:
                        self.bed.start_iperf("iperf")
                except subprocess.TimeoutExpired:
                    bulk.kill()
                    bulk.wait()
                    self.bed.start_iperf("iperf")

    def latency(self, contenders):
        for loaded in (False, True):
            label = "loaded" if loaded else "idle"
            for r, order in self.rounds(contenders):
                for c in order:
                    what = "latency %s, %s, run %d" % (label, c.name, r + 1)
                    res = self.attempt(what, lambda: self.latency_once(c, loaded))
                    if res:
                        say("%s: p50 %.1f p99 %.1f p99.9 %.1f us" % (
                            what, res["p50"], res["p99"], res["p999"]))
                        self.record(("latency", label, c.name), res)

    # -- set-up ----------------------------------------------------------------------------

    @staticmethod
    def wrk_time(text):
        m = re.match(r"([\d.]+)(us|ms|s)$", text)
        if not m:
            raise BenchError("unreadable wrk time %r" % text)
        return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]

    def setup_once(self, contender, conns):
        contender.alive()
        before = contender.cpu()
        gate_before = cpu_seconds([contender.gate()])
        relay_before = cpu_seconds([self.bed.relay])
        text = run(["wrk", "-t", "2", "-c", str(conns), "-d", "%ds" % self.args.seconds,
                    "--latency", "-H", "Connection: close",
                    "http://127.0.0.1:%d/" % contender.ports["http"]], self.args.seconds + 30)
        rate = re.search(r"^Requests/sec:\s*([\d.]+)", text, re.M)
        p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M)
        p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M)
        if not (rate and p50 and p99):
            raise BenchError("wrk gave no result: %s" % text.strip()[-200:])
        errors = 0
        socket_errors = re.search(
            r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
        if socket_errors:
            errors += sum(int(x) for x in socket_errors.groups())
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        if bad:
            errors += int(bad.group(1))
        # CPU per 1,000 answered requests, each a connection of its own through the
        # slot: for the client a tunnel, with its gate call and its relay handshake.
        cpu = contender.cpu() - before
        gate_cpu = cpu_seconds([contender.gate()]) - gate_before
        relay_cpu = cpu_seconds([self.bed.relay]) - relay_before
        answered = re.search(r"^\s*(\d+) requests in", text, re.M)
        if not answered or int(answered.group(1)) == 0:
            # No request finished: wrk prints zeros where there is no latency to give.
            return {"cps": 0.0, "errors": errors, "p50": None, "p99": None,
                    "cpu": None, "gate_cpu": None, "relay_cpu": None}
        per_k = 1000.0 / int(answered.group(1))
        return {"cps": float(rate.group(1)), "errors": errors,
                "p50": self.wrk_time(p50.group(1)), "p99": self.wrk_time(p99.group(1)),
                "cpu": cpu * per_k if contender.charged else None,
                "gate_cpu": gate_cpu * per_k if contender.gated else None,
                "relay_cpu": relay_cpu * per_k}

    def setup(self, contenders, section="setup"):
        for conns in (32, 256):
            for r, order in self.rounds(contenders):
                for c in order:
                    what = "%s %d conns, %s, run %d" % (section, conns, c.name, r + 1)
                    res = self.attempt(what, lambda: self.setup_once(c, conns))
                    if res:
                        say("%s: %.0f conn/s, %d errors, CPU s/1k: %s" % (
                            what, res["cps"], res["errors"], ", ".join(
                                "%s %.3f" % (who, res[field]) for who, field in
                                (("slot", "cpu"), ("gate", "gate_cpu"), ("relay", "relay_cpu"))
                                if res[field] is not None)))
                        self.record((section, conns, c.name), res)

    # -- over TLS ----------------------------------------------------------------------------

    def tls(self, contenders, client):
        """Set-up and bulk over TLS to the relay hop; then how many of the client's
        TLS handshakes resumed a session, from its metrics."""
        self.setup(contenders, "tls-setup")
        for mode in ("upload", "download", "bidir"):
            for r, order in self.rounds(contenders):
                for c in order:
                    what = "tls-bulk %s, %s, run %d" % (mode, c.name, r + 1)
                    res = self.attempt(what, lambda: self.bulk_once(c, mode))
                    if res:
                        say("%s: %.2f Gbit/s" % (what, res["gbps"]))
                        self.record(("tls-bulk", mode, c.name), res)
        metrics = client in contenders and self.attempt("metrics of %s" % client.name,
                                                        client.metrics)
        if metrics:
            tunnels = metrics.get("client_tunnel_setup_seconds_count")
            resumed = metrics.get("client_relay_tls_resumed_total")
            if tunnels and resumed is not None:
                self.notes.append("%s: %d of %d TLS tunnels (%.1f %%) resumed a session." % (
                    client.name, resumed, tunnels, 100.0 * resumed / tunnels))

    # -- real round trips ----------------------------------------------------------------

    def rtt(self, rbed, slots):
        """TTFB through every slot, one connection at a time and 32 at once, for each
        pair of round trips; each link's round trip measured beside it."""
        quick = self.args.quick
        runs = int(os.environ.get("BENCH_RTT_RUNS", "1" if quick else "3"))
        each = {1: 10 if quick else 30, 32: 2 if quick else 8}
        load = lambda: " ".join(open("/proc/loadavg").read().split()[:3])
        self.rtt_run = {"date": datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d %H:%M UTC"), "runs": runs, "load_start": load(), "commit": first_line(
                ["git", "-C", self.args.source, "describe", "--always", "--dirty"])}
        for gate_ms, relay_ms in rtt_rows():
            row = "rtt gate %d ms, relay %d ms" % (gate_ms, relay_ms)
            try:
                rbed.set_delays(gate_ms, relay_ms)
                idle = json.loads(rbed.probe(["rtt", "--count", "10"] + rbed.links, 60))
            except (BenchError, ValueError) as e:
                self.failures.append("%s: the links failed: %s" % (row, e))
                continue
            say("%s: measured idle gate %.1f ms, relay %.1f ms" % (row, idle["gate"],
                                                                  idle["relay"]))
            self.record(("rtt-idle", gate_ms, relay_ms), idle)
            for r in range(runs):
                k = r % len(slots)
                for slot in slots[k:] + slots[:k]:
                    for conns in RTT_CONNS:
                        what = "%s, %s, %d at once, run %d" % (row, slot.name, conns, r + 1)
                        res = self.attempt(what, lambda: self.rtt_once(
                            rbed, slot, conns, each[conns]))
                        if res:
                            say("%s: p50 %.1f ms, %d errors" % (
                                what, percentile(res["samples"], 50), res["errors"]))
                            self.record(("rtt", gate_ms, relay_ms, conns, slot.name), res)
        self.rtt_run["load_end"] = load()

    def rtt_once(self, rbed, slot, conns, each):
        slot.alive()
        text = rbed.probe(["run"] + slot.probe_target() +
                          ["--conns", str(conns), "--each", str(each)] + rbed.links,
                          60 + each * 10)
        try:
            res = json.loads(text.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise BenchError("the probe gave no result: %s" % text.strip()[-200:])
        if not res["samples"]:
            raise BenchError("no answer at all (%d errors: %s)" % (
                res["errors"], res["first_error"]))
        return res

    # -- footprint ---------------------------------------------------------------------------

    def footprint(self, client, opener):
        pid = client.pid
        time.sleep(1)
        out = {"idle_rss": rss_kib(pid), "idle_pss": pss_kib(pid), "idle_threads": threads(pid)}
        say("footprint: idle %d KiB (PSS %s KiB), %d threads" % (
            out["idle_rss"], out["idle_pss"], out["idle_threads"]))
        for n in (1000, 2000):
            opener.open_until(n, client.ports["opener"])
            time.sleep(1)
            client.alive()
            out["rss_%d" % n] = rss_kib(pid)
            out["pss_%d" % n] = pss_kib(pid)
            out["threads_%d" % n] = threads(pid)
            say("footprint: %d tunnels open, %d KiB (PSS %s KiB)" % (
                n, out["rss_%d" % n], out["pss_%d" % n]))
        opener.close_all()
        for wait in (1, 10):
            time.sleep(wait - (1 if wait == 10 else 0))
            out["closed_rss_%d" % wait] = rss_kib(pid)
            out["closed_pss_%d" % wait] = pss_kib(pid)
        say("footprint: closed, %d KiB (PSS %s KiB) after 10 s" % (
            out["closed_rss_10"], out["closed_pss_10"]))
        return out


class Opener:
    """Holds tunnels open through a mapped port. It is also their target: each tunnel
    carries one byte each way, so every one counted is open end to end, then idles."""

    def __init__(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.local = []
        self.far = []

    def open_until(self, total, mapped_port, batch=100, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.local) < total:
            n = min(batch, total - len(self.local))
            fresh = []
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", mapped_port), timeout=10)
                s.sendall(b"u")
                fresh.append(s)
            self.local += fresh
            sel = selectors.DefaultSelector()
            sel.register(self.listener, selectors.EVENT_READ)
            accepted = []
            while len(accepted) < n:
                if time.monotonic() > deadline or not sel.select(timeout=1):
                    if time.monotonic() > deadline:
                        raise BenchError("only %d of %d tunnels reached the target" % (
                            len(self.far) + len(accepted), total))
                    continue
                conn, _ = self.listener.accept()
                conn.settimeout(10)
                accepted.append(conn)
            sel.close()
            for conn in accepted:
                if conn.recv(1) != b"u":
                    raise BenchError("a tunnel lost its first byte")
                conn.sendall(b"d")
            self.far += accepted
            for s in fresh:
                if s.recv(1) != b"d":
                    raise BenchError("a tunnel lost the target's byte")

    def close_all(self):
        for s in self.local + self.far:
            s.close()
        self.local = []
        self.far = []


# ---- report ---------------------------------------------------------------------------


def first_line(argv, pattern=None):
    try:
        text = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=10).stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    for line in text.splitlines():
        if pattern is None or re.search(pattern, line):
            return re.sub(r"\x1b\[[0-9;]*m", "", line).strip()
    return "?"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def machine(args):
    cpu = cpu_model()
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    commit = first_line(["git", "-C", args.source, "describe", "--always", "--dirty"])
    load = open("/proc/loadavg").read().split()[:3]
    cores = len(os.sched_getaffinity(0))
    return [
        ("date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("CPU", "%s, %d cores%s" % (cpu, os.cpu_count(), "" if cores == os.cpu_count() else
                                     ", this run on %d (taskset)" % cores)),
        ("kernel", platform.release()),
        ("RAM", "%.1f GiB" % (mem_kib / 1048576.0)),
        ("load average at the start", " ".join(load)),
        ("client", "%s, commit %s, Release build" % (
            first_line([os.path.join(args.bin, "client"), "-v"], r"^client "), commit)),
        ("haproxy", first_line(["haproxy", "-v"], r"version")),
        ("socat", first_line(["socat", "-V"], r"socat version")),
        ("iperf3", first_line(["iperf3", "--version"])),
        ("sockperf", first_line(["sockperf", "--version"], r"version")),
        ("wrk", first_line(["wrk", "-v"], r"wrk")),
        ("nginx", first_line(["nginx", "-v"])),
    ]


def tls_names_of(contenders):
    return [c.name for c in contenders if getattr(c, "over_tls", False)]


def rtt_section(suite, slots, missing):
    """The round-trip rows: TTFB percentiles over every sample of the runs, the
    links' measured round trips, and how many of them each slot waits."""
    slot_names = [name for name, _, _ in slots]
    over_tls = {name: tls for name, tls, _ in slots + missing}
    gated = {name: gate for name, _, gate in slots}
    missing = [name for name, _, _ in missing]
    res = lambda key: suite.results.get(key, [])
    pooled = lambda key, field: sum((r[field] for r in res(key)), [])
    link = lambda key, name: sum((r["rtt"].get(name, []) for r in res(key)), [])
    cores = len(os.sched_getaffinity(0))
    run = suite.rtt_run
    lines = ["## First byte over real round trips (%d cores)" % cores, "",
             "Run %s on %d of the machine's %d cores (%s%s, kernel %s), %d round%s per "
             "row; load average %s at the start of these rows, %s at their end; client "
             "commit %s." % (
                 run["date"], cores, os.cpu_count(), "taskset; " if cores != os.cpu_count()
                 else "", cpu_model(), platform.release(), run["runs"],
                 "s" if run["runs"] != 1 else "", run["load_start"], run["load_end"],
                 run["commit"]), "",
             "Three hosts, each a network namespace made by the suite: the local program "
             "(bench/ttfb_probe.py) and the slot on one, benchgate on a second, benchrelay "
             "with nginx behind it (on its own loopback) on a third. The gate link and the "
             "relay link are each delayed at the packet level by vde wirefilter, so a TCP "
             "connect pays the round trip as data does; haproxy and \"no hop\" reach the "
             "relay host through the same delay as the client's relay link. TTFB: from the "
             "start of the local program's TCP connect to the slot until the answer's first "
             "byte, over fresh connections (`Connection: close`); 32 at once: 32 in "
             "flight all the time, their starts spread over one first byte's time (started "
             "together, they would stay in step and reach the relay in bursts); p50 and "
             "p99 over every sample of the runs, with the range of the runs' p50 beside "
             "it. Measured RTT: the TCP connect time to each far host, every 50 ms during the same "
             "measurements (so under that load), median. Round trips: TTFB p50 ÷ that "
             "RTT, where both links have the same one. × haproxy: TTFB p50 against the "
             "haproxy row of the same transport (plain or TLS).", ""]
    lines += ["| set RTT gate / relay ms | measured idle gate / relay ms | "
              "measured, 1 at once | measured, 32 at once |", "|---|---|---|---|"]
    rows = [row for row in rtt_rows() if any(k[:3] == ("rtt",) + row for k in suite.results)]
    for g, r in rows:
        idle = res(("rtt-idle", g, r))
        cells = []
        for conns in RTT_CONNS:
            keys = [("rtt", g, r, conns, n) for n in slot_names]
            gl = sum((link(k, "gate") for k in keys), [])
            rl = sum((link(k, "relay") for k in keys), [])
            cells.append("%.1f / %.1f" % (percentile(gl, 50), percentile(rl, 50))
                         if gl and rl else "–")
        lines.append("| %d / %d | %s | %s |" % (
            g, r, "%.1f / %.1f" % (idle[0]["gate"], idle[0]["relay"]) if idle else "–",
            " | ".join(cells)))
    lines += ["", "| RTT gate / relay ms | slot | 1 at once: TTFB p50 ms | p99 ms | "
              "round trips | × haproxy | 32 at once: TTFB p50 ms | p99 ms | round trips | "
              "× haproxy | errors |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    fits = {}
    for g, r in rows:
        for name in slot_names + missing:
            if name in missing:
                lines.append("| %d / %d | %s | not available | | | | | | | | |" % (g, r, name))
                continue
            peer = [n for n in slot_names if n.startswith("haproxy") and
                    over_tls[n] == over_tls[name]][:1]
            cells = []
            errors = 0
            for conns in RTT_CONNS:
                key = ("rtt", g, r, conns, name)
                samples = pooled(key, "samples")
                errors += sum(x["errors"] for x in res(key))
                if not samples:
                    cells += ["failed", "–", "–", "–"]
                    continue
                p50 = percentile(samples, 50)
                gl, rl = percentile(link(key, "gate") or [g], 50), \
                    percentile(link(key, "relay") or [r], 50)
                fits.setdefault((name, conns), []).append((gl, rl, p50))
                runs = [percentile(x["samples"], 50) for x in res(key) if x["samples"]]
                base = peer and pooled(("rtt", g, r, conns, peer[0]), "samples")
                cells += ["%.1f (%.1f–%.1f)" % (p50, min(runs), max(runs)) if len(runs) > 1
                          else "%.1f" % p50,
                          "%.1f" % percentile(samples, 99),
                          "%.1f" % (p50 / ((gl + rl) / 2.0)) if g == r else "–",
                          "%.2f" % (p50 / percentile(base, 50)) if base else "–"]
            lines.append("| %d / %d | %s | %s | %d |" % (g, r, name, " | ".join(cells), errors))
    lines += ["", "Round trips each slot waits, derived from the rows above: the form, of "
              "whole gate round trips (G) and relay round trips (R), that comes nearest "
              "to every row's TTFB p50 at once (least squares over the measured RTTs): "
              "either one after the other (a·G + b·R) or overlapped (max(G, k·R) + b·R, "
              "a relay dial that starts while the gate answers); no G for the slots that "
              "never speak to the gate. miss: the largest "
              "difference between the form and a row; it holds what the slot's own work "
              "and the machine's load add.", "",
              "| slot | 1 at once: round trips | miss ms | 32 at once: round trips | miss ms |",
              "|---|---|---|---|---|"]
    for name in slot_names:
        cells = []
        for conns in RTT_CONNS:
            fit = fit_round_trips(fits.get((name, conns), []), gated[name])
            cells += [fit[0], "%.1f" % fit[1]] if fit else ["–", "–"]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("")
    return lines


def fit_round_trips(points, gated=True):
    """The form of whole round trips nearest to (G, R, TTFB) points, as its text and
    its largest miss; sequential forms win ties, being the simpler reading. A slot
    that never speaks to the gate gets no gate term: the machine's load at one row
    could otherwise pass for one."""
    if len(points) < 2:
        return None
    forms = []
    for b in range(7):
        for a in range(4 if gated else 1):
            forms.append(("%s%s" % ("%s + " % term(a, "G") if a else "", term(b, "R")),
                          lambda g, r, a=a, b=b: a * g + b * r))
        for k in range(1, 4 if gated else 1):
            forms.append(("max(G, %s)%s" % (term(k, "R"), " + " + term(b, "R") if b else ""),
                          lambda g, r, k=k, b=b: max(g, k * r) + b * r))
    best = min(forms, key=lambda form: sum((y - form[1](g, r)) ** 2 for g, r, y in points))
    return best[0], max(abs(y - best[1](g, r)) for g, r, y in points)


def term(n, unit):
    return unit if n == 1 else "%d·%s" % (n, unit)

def report(args, suite, contenders, metrics_client, footprint, started, machine_rows):
    names = [c.name for c in contenders if not getattr(c, "over_tls", False)]
    lines = ["# client benchmark results", ""]
    lines += ["Made by `scripts/bench.sh`%s in %.0f s; %d run%s of %d s per measurement, "
              "median (min–max)." % (" with BENCH_QUICK=1" if args.quick else "",
                                     time.monotonic() - started, args.runs,
                                     "s" if args.runs != 1 else "", args.seconds), ""]
    lines += ["| machine | |", "|---|---|"]
    lines += ["| %s | %s |" % row for row in machine_rows]
    lines += ["| load average at the end | %s |" % " ".join(
        open("/proc/loadavg").read().split()[:3])]
    lines += ["", "Every slot sits between the same endpoints on loopback: local program → "
              "slot → benchrelay (one process, splice(2)) → target. \"no hop\" is the relay "
              "hop alone: its row is the ceiling of this machine and this relay.", ""]

    def res(key):
        return suite.results.get(key, [])

    def med(key, field):
        values = [r[field] for r in res(key) if r.get(field) is not None]
        return statistics.median(values) if values else None

    if any(k[0] == "bulk" for k in suite.results):
        lines += ["## Bulk transfer (iperf3, one TCP stream per direction)", "",
                  "Gbit/s as the receiver counts it. bidir: an upload and a download at once "
                  "through the same slot, in two tunnels, both directions added (iperf3's own "
                  "--bidir tells its streams apart by the order they reach the server, which a "
                  "slot that connects in parallel may swap). CPU s/GiB: "
                  "user + system seconds of the slot's own processes (all threads and forked "
                  "children, from /proc) per GiB carried through it; the relay's column shows "
                  "that the hop behind every slot costs the same. × haproxy splice and CPU × "
                  "haproxy splice: against haproxy with kernel splicing on in both directions, "
                  "its best configuration for bulk.", "",
                  "| test | slot | Gbit/s | × haproxy | × haproxy splice | CPU s/GiB | "
                  "CPU × haproxy splice | relay CPU s/GiB |",
                  "|---|---|---|---|---|---|---|---|"]
        ratio = lambda a, b: "%.2f" % (a / b) if a and b else "–"
        for mode in ("upload", "download", "bidir"):
            field = names + ([metrics_client.name] if metrics_client and mode == "upload" else [])
            base = med(("bulk", mode, Haproxy.name), "gbps")
            peer = med(("bulk", mode, HaproxySplice.name), "gbps")
            peer_cpu = med(("bulk", mode, HaproxySplice.name), "cpu")
            for name in field:
                key = ("bulk", mode, name)
                rate = med(key, "gbps")
                cpu = med(key, "cpu")
                relay = med(key, "relay_cpu")
                lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    mode, name, median_cell([r["gbps"] for r in res(key)]), ratio(rate, base),
                    ratio(rate, peer), "%.2f" % cpu if cpu is not None else "–",
                    ratio(cpu, peer_cpu), "%.2f" % relay if relay is not None else "–"))
        lines.append("")

    if any(k[0] == "latency" for k in suite.results):
        nohop = NoHop.name
        lines += ["## Latency (sockperf ping-pong over TCP, 64-byte messages)", "",
                  "Round-trip time in µs. The no-hop row gives the round trip itself; every "
                  "other row gives what its slot adds to the no-hop median. \"loaded\": while "
                  "an iperf3 upload runs through another tunnel of the same slot.", "",
                  "| slot | idle p50 | idle p99 | idle p99.9 | loaded p50 | loaded p99 | "
                  "loaded p99.9 |", "|---|---|---|---|---|---|---|"]
        for name in names:
            cells = []
            for label in ("idle", "loaded"):
                for field in ("p50", "p99", "p999"):
                    values = [r[field] for r in res(("latency", label, name))]
                    base = med(("latency", label, nohop), field) if name != nohop else 0.0
                    if base is None:
                        cells.append("–")
                    else:
                        cells.append(median_cell([v - base for v in values], "%.1f"))
            lines.append("| %s | %s |" % (name if name == nohop else name + " (added)",
                                           " | ".join(cells)))
        lines.append("")

    if any(k[0] == "setup" for k in suite.results):
        lines += ["## Connection set-up (wrk → nginx, `Connection: close`)", "",
                  "Every request is a fresh connection through the slot (for the client: a "
                  "fresh tunnel with a gate round trip and a relay handshake). conn/s: "
                  "requests per second; errors: wrk's socket errors and non-2xx answers, "
                  "added over the runs. Time to first byte: wrk's latency, from the request's "
                  "write (just after the TCP connect to the slot) to the whole 3-byte answer, "
                  "which arrives in one segment. CPU s/1k: user + system seconds per 1,000 "
                  "answered requests (from /proc), of the slot's own processes, of benchgate "
                  "(which serves only the client's gate calls) and of benchrelay, so that "
                  "each process's share of a tunnel is seen.", "",
                  "| slot | connections | conn/s | × socat | × haproxy | errors | TTFB p50 ms | "
                  "TTFB p99 ms | CPU s/1k | gate CPU s/1k | relay CPU s/1k |",
                  "|---|---|---|---|---|---|---|---|---|---|---|"]
        for conns in (32, 256):
            base = med(("setup", conns, SOCAT_DEFAULT), "cps")
            peer = med(("setup", conns, Haproxy.name), "cps")
            for name in names:
                key = ("setup", conns, name)
                rate = med(key, "cps")
                lines.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, conns, median_cell([r["cps"] for r in res(key)], "%.0f"),
                    "%.2f" % (rate / base) if rate and base else "–",
                    "%.2f" % (rate / peer) if rate and peer else "–",
                    sum(r["errors"] for r in res(key)) if res(key) else "–",
                    median_cell([r["p50"] for r in res(key)], "%.2f"),
                    median_cell([r["p99"] for r in res(key)], "%.2f"),
                    cpu_cell(res(key), "cpu"), cpu_cell(res(key), "gate_cpu"),
                    cpu_cell(res(key), "relay_cpu")))
        lines.append("")

    if any(k[0] in ("tls-setup", "tls-bulk") for k in suite.results):
        tls_names = [n for n in tls_names_of(contenders)]
        peer_name = HaproxyTls.name
        ratio = lambda a, b: "%.2f" % (a / b) if a and b else "–"
        lines += ["## Over TLS to the relay", "",
                  "The relay hop ends TLS (benchrelay's TLS listeners, P-256 certificate of "
                  "a test authority, resumption on as OpenSSL's defaults have it) and reaches "
                  "the target in plain TCP. The client runs with relay_tls=1, relay_ca_file "
                  "and relay_server_name; haproxy has `ssl verify required ca-file … sni "
                  "verifyhost` on its server line toward a TLS forwarder of the same "
                  "benchrelay. Both verify the same certificate against the same name and "
                  "both resume sessions (the client per relay endpoint; haproxy per server, "
                  "its default). Columns as in the tables above; × haproxy is against the "
                  "haproxy row of this section.", "",
                  "| slot | connections | conn/s | × haproxy | errors | TTFB p50 ms | "
                  "TTFB p99 ms | CPU s/1k | CPU × haproxy | gate CPU s/1k | relay CPU s/1k |",
                  "|---|---|---|---|---|---|---|---|---|---|---|"]
        for conns in (32, 256):
            peer = med(("tls-setup", conns, peer_name), "cps")
            peer_cpu = med(("tls-setup", conns, peer_name), "cpu")
            for name in tls_names:
                key = ("tls-setup", conns, name)
                lines.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, conns, median_cell([r["cps"] for r in res(key)], "%.0f"),
                    ratio(med(key, "cps"), peer),
                    sum(r["errors"] for r in res(key)) if res(key) else "–",
                    median_cell([r["p50"] for r in res(key)], "%.2f"),
                    median_cell([r["p99"] for r in res(key)], "%.2f"),
                    cpu_cell(res(key), "cpu"), ratio(med(key, "cpu"), peer_cpu),
                    cpu_cell(res(key), "gate_cpu"), cpu_cell(res(key), "relay_cpu")))
        lines += ["", "| bulk over TLS | slot | Gbit/s | × haproxy | CPU s/GiB | "
                  "CPU × haproxy | relay CPU s/GiB |", "|---|---|---|---|---|---|---|"]
        for mode in ("upload", "download", "bidir"):
            peer = med(("tls-bulk", mode, peer_name), "gbps")
            peer_cpu = med(("tls-bulk", mode, peer_name), "cpu")
            for name in tls_names:
                key = ("tls-bulk", mode, name)
                cpu = med(key, "cpu")
                relay = med(key, "relay_cpu")
                lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                    mode, name, median_cell([r["gbps"] for r in res(key)]),
                    ratio(med(key, "gbps"), peer), "%.2f" % cpu if cpu is not None else "–",
                    ratio(cpu, peer_cpu), "%.2f" % relay if relay is not None else "–"))
        lines.append("")

    if any(k[0] == "rtt" for k in suite.results):
        lines += rtt_section(suite, suite.rtt_slots, suite.rtt_missing)

    if footprint:
        f = footprint
        mib = lambda kib: "%.1f MiB" % (kib / 1024.0) if kib is not None else "–"
        per = lambda n: "%.1f KiB" % ((f["rss_%d" % n] - f["idle_rss"]) / float(n))
        lines += ["## Footprint of the client (RSS and PSS from /proc)", "",
                  "Each tunnel carried one byte each way, then idled; the opener was also "
                  "the target. PSS (from /proc/PID/smaps_rollup) counts each shared page "
                  "as a share among the processes that map it: most of an idle client's "
                  "RSS is shared libraries.", "",
                  "| state | RSS | PSS | per tunnel over idle | threads |",
                  "|---|---|---|---|---|",
                  "| idle after login | %s | %s | – | %d |" % (
                      mib(f["idle_rss"]), mib(f["idle_pss"]), f["idle_threads"]),
                  "| 1,000 tunnels open | %s | %s | %s | %d |" % (
                      mib(f["rss_1000"]), mib(f["pss_1000"]), per(1000), f["threads_1000"]),
                  "| 2,000 tunnels open | %s | %s | %s | %d |" % (
                      mib(f["rss_2000"]), mib(f["pss_2000"]), per(2000), f["threads_2000"]),
                  "| all closed, +1 s | %s | %s | – | – |" % (
                      mib(f["closed_rss_1"]), mib(f["closed_pss_1"])),
                  "| all closed, +10 s | %s (idle %+.1f MiB) | %s | – | – |" % (
                      mib(f["closed_rss_10"]), (f["closed_rss_10"] - f["idle_rss"]) / 1024.0,
                      mib(f["closed_pss_10"])),
                  ""]

    notes = suite.notes + suite.failures
    if notes:
        lines += ["## Notes", ""] + ["- " + n for n in notes] + [""]
    return "\n".join(lines)


# ---- restart hand-over ----------------------------------------------------------------

HANDOVER_TITLE = "## Restart hand-over (ports and idle tunnels carried to the next instance)"


def handover(args, work, failed):
    import handover_bench  # beside this file; shares this module
    default = "1000" if args.quick else "1000,10000"
    tunnels = [int(x) for x in os.environ.get("BENCH_HANDOVER_TUNNELS", default).split(",")]
    try:
        return handover_bench.run(args.bin, tunnels, ["store", "supervisor"],
                                  tempfile.mkdtemp(prefix="handover.", dir=work), say)
    except (BenchError, OSError) as e:
        failed("handover failed: %s" % e)
        return None


def handover_section(rows, args, machine_rows):
    lines = [HANDOVER_TITLE, "",
             "`bench/handover_bench.py`: the client holds N idle tunnels (each carried one "
             "byte each way) and a second port that a prober connects to every 2 ms, "
             "each connection timed from its connect to its echo; then it restarts. "
             "systemd's store: SIGTERM, the store (played in Python as systemd keeps "
             "it) keeps what the client hands it, the next start gets it from descriptor "
             "3 on. `--restart`: `client --start`, a copy of the binary renamed over the "
             "running one's path, then `client --restart`. Stop: SIGTERM to exit, or "
             "`--restart` to the old worker's end; start: exec, or the old worker's end, "
             "to the take-back's end; in brackets the client's own handOver| and "
             "takeBack| times. The longest wait is the whole restart as a new connection "
             "sees it (the stop, the start, the login, the gate's order, its flag). "
             "Peak: VmHWM (the stopping client's from its rusage). The state is the "
             "sealed memory file in the store (the same under the supervisor). %d cores; "
             "the load average before each row is in its last column." % os.cpu_count(),
             ""]
    facts = dict(machine_rows)
    lines += ["Measured %s; %s." % (facts.get("date", "?"), facts.get("client", "?")), ""]
    lines += __import__("handover_bench").markdown(rows)
    if args.quick:
        lines += ["", "(BENCH_QUICK=1: 1,000 tunnels only.)"]
    return lines


def with_handover(text, rows, args, machine_rows, alone):
    """The report with the hand-over section before its notes. Run alone, the
    section goes into the existing results file in place of its earlier self, and
    the rest of that file stays as it was."""
    if not rows:
        return text
    section = "\n".join(handover_section(rows, args, machine_rows)) + "\n"
    if alone and os.path.exists(args.out):
        with open(args.out) as f:
            text = f.read().rstrip("\n")
    parts = re.split(r"(?m)^(?=## )", text + "\n")
    parts = [p for p in parts if not p.startswith(HANDOVER_TITLE)]
    at = next((i for i, p in enumerate(parts) if p.startswith("## Notes")), len(parts))
    parts.insert(at, section + "\n")
    return "".join(parts).rstrip("\n")


# ---- main -------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="directory of client, benchgate, benchrelay")
    parser.add_argument("--source", required=True, help="the repository (for its commit)")
    parser.add_argument("--out", required=True, help="Markdown file for the results")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.quick = os.environ.get("BENCH_QUICK", "") not in ("", "0")
    args.runs = int(os.environ.get("BENCH_RUNS", "1" if args.quick else "5"))
    args.seconds = int(os.environ.get("BENCH_SECONDS", "2"))
    only = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))
    wanted = lambda section: not only or section in only

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="client-bench.")
    procs = Processes(work)
    kept = {"flag": False}
    rtt_bed = []

    def cleanup():
        procs.stop_all()
        for b in rtt_bed:
            b.close()
        if kept["flag"]:
            say("files kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    atexit.register(cleanup)

    def failed(line):
        # A failed step keeps the work files for a look afterwards.
        say(line)
        suite.failures.append(line)
        kept["flag"] = True

    def start_all(candidates):
        up = []
        for c in candidates:
            try:
                c.start()
                up.append(c)
            except BenchError as e:
                failed("%s could not start: %s" % (c.name, e))
        return up

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))

    machine_rows = machine(args)
    opener = Opener()
    bed = Bed(procs, args.bin, work)
    bed.start({"opener": opener.port})
    suite = Suite(args, procs, bed)
    suite.rtt_slots, suite.rtt_missing = [], []

    metrics_port = free_port()
    footprint_client = Client(bed, "footprint", ["opener"])
    client = Client(bed, "bench", list(SLOT_TARGETS))
    metrics_client = Client(bed, "metrics", ["iperf"], name="client, metrics_listen set",
                            extra_conf="metrics_listen=127.0.0.1:%d\n" % metrics_port)
    # Its metrics endpoint tells how many TLS handshakes resumed; idle, it costs nothing.
    tls_client = Client(bed, "tls", list(TLS_TARGETS), name="client, relay_tls",
                        extra_conf="relay_tls=1\nrelay_ca_file=%s\nrelay_server_name=%s\n"
                        "metrics_listen=127.0.0.1:%d\n" % (bed.tls_ca, TLS_NAME, free_port()),
                        tls=True)
    tls_client.over_tls = True
    variants = []
    for i, item in enumerate(filter(None, os.environ.get("BENCH_VARIANTS", "").split(","))):
        label, _, bindir = item.partition("=")
        variants.append(Client(bed, "variant%d" % i, list(SLOT_TARGETS), name="client, " + label,
                               bindir=os.path.abspath(bindir)))
    bed.start_gate(footprint_client.maps() + client.maps() + metrics_client.maps() +
                   sum((v.maps() for v in variants), []), tls_client.maps())

    footprint = None
    if wanted("footprint"):
        say("footprint of a fresh client")
        try:
            footprint_client.start()
            footprint = suite.footprint(footprint_client, opener)
        except (BenchError, OSError) as e:
            failed("footprint failed: %s" % e)
        opener.close_all()
        footprint_client.stop()

    slots = {"nohop": [NoHop(bed)], "haproxy": [Haproxy(bed)],
             "haproxy-splice": [HaproxySplice(bed)], "client": [client],
             "socat": [Socat(bed, 16384), Socat(bed)]}
    kept_slots = list(filter(None, os.environ.get("BENCH_SLOTS", "").split(","))) or list(slots)
    contenders = start_all(sum((slots[k] for k in kept_slots), []) + variants)

    if wanted("bulk"):
        try:
            metrics_client.start()
            bed.wait_listening(metrics_port, metrics_client.procs[0], timeout=3)
        except BenchError as e:
            suite.notes.append("No metrics row: this build opens no metrics endpoint with "
                               "metrics_listen set (%s)." % e)
            metrics_client.stop()
            metrics_client = None
        say("bulk transfer")
        suite.bulk(contenders, metrics_client)
        if metrics_client is not None:
            metrics_client.stop()
    else:
        metrics_client = None
    if wanted("latency"):
        say("latency")
        suite.latency(contenders)
    if wanted("setup"):
        say("connection set-up")
        suite.setup(contenders)
    if wanted("tls"):
        candidates = (HaproxyTls(bed), tls_client)
        for c in candidates:
            c.over_tls = True
        tls_contenders = start_all(candidates)
        say("over TLS")
        suite.tls(tls_contenders, tls_client)
        contenders += tls_contenders
    if wanted("rtt"):
        rtt(bed, suite, rtt_bed, failed, start_all)

    handover_rows = None
    if wanted("handover"):
        say("restart hand-over")
        handover_rows = handover(args, work, failed)

    if suite.failures:
        kept["flag"] = True
    text = report(args, suite, contenders, metrics_client, footprint, started, machine_rows)
    text = with_handover(text, handover_rows, args, machine_rows, only == {"handover"})
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text + "\n")
    print()
    print(text)
    say("results written to %s (%.0f s)" % (args.out, time.monotonic() - started))
    return 1 if suite.failures else 0


def rtt(bed, suite, beds, failed, start_all):
    """The round-trip rows, on a bed of network namespaces of their own."""
    say("real round trips")
    if os.geteuid() != 0:
        suite.notes.append("No round-trip rows: network namespaces need root.")
        return
    rbed = RttBed(bed.procs, bed)
    beds.append(rbed)
    try:
        rbed.start()
    except BenchError as e:
        failed("the round-trip bed could not start: %s" % e)
        return
    early = has_setting(bed.bindir, EARLY_DIAL)
    slots, missing = [], []
    for tls in (False, True):
        slots += [RttNoHop(rbed, tls), RttHaproxy(rbed, tls), RttClient(rbed, tls, False)]
        if early:
            slots.append(RttClient(rbed, tls, True))
        else:
            missing.append((RttClient(rbed, tls, True).name, tls, True))
    if not early:
        suite.notes.append("The %s rows are not available: this client has no %s setting "
                           "(it would be ignored, and the rows would measure the client "
                           "without it)." % (EARLY_DIAL, EARLY_DIAL))
    clients = [s for s in slots if isinstance(s, Client)]
    try:
        rbed.start_gates(sum((c.maps() for c in clients if not c.tls), []),
                         sum((c.maps() for c in clients if c.tls), []))
    except BenchError as e:
        failed("the round-trip gates could not start: %s" % e)
        return
    up = start_all(slots)
    suite.rtt_slots = [(s.name, s.tls, s.gated) for s in up]
    suite.rtt_missing = missing
    suite.rtt(rbed, up)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        say("cannot run the suite: %s" % e)
        sys.exit(1)
