#!/usr/bin/env python3
"""What a restart under a file-descriptor store costs and keeps.

    bench/handover_bench.py [--bindir build/bin] [--tunnels 1000,4000]

Plays systemd's store itself (a datagram socket at NOTIFY_SOCKET that keeps the
descriptors sent with FDSTORE=1 under their FDNAME, forgets them on FDSTOREREMOVE=1,
and passes them to the next start from descriptor 3 on with LISTEN_FDS, LISTEN_PID
and LISTEN_FDNAMES), runs the client against benchgate and benchrelay on loopback
with N idle tunnels open, restarts it, and reports per N:

- carried: the tunnels the next client took back, and how many of them then carry
  a byte each way;
- the gap: the longest a new connection waited for its first answer, with a prober
  connecting every 2 ms through the restart;
- the stop (SIGTERM to exit) and the start (exec to the take-back's end), from the
  client's own handOver| and takeBack| lines (their microseconds) and the clock here;
- memory: the client's RSS before the stop and after the take-back, and the state's
  size in the store.

A tunnel holds four descriptors here (two of the client's, two of this script's), and
the store two more: N is bounded by this script's open-file limit (its hard limit / 4).
"""
import argparse
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (Processes, Opener, free_port, rss_kib)


class Store:
    """The service manager's file-descriptor store, as systemd 252 keeps it."""

    def __init__(self, limit):
        self.limit = limit
        self.address = "@client-bench-store-%d" % os.getpid()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind("\0" + self.address[1:])
        self.kept = []  # (name, fd)
        # Names removed, applied to kept in one pass when next looked at (a removal
        # per datagram over a list would make the store the slowest part here).
        self.removed = set()
        self.lock = threading.Lock()
        self.refused = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                msg, fds, _, _ = socket.recv_fds(self.sock, 4096, 253)
            except socket.timeout:
                continue
            self.apply(msg.decode(errors="replace"), fds)

    def apply(self, text, fds):
        lines = text.split("\n")
        name = "stored"
        for line in lines:
            if line.startswith("FDNAME="):
                name = line[7:]
        with self.lock:
            if "FDSTOREREMOVE=1" in lines:
                self.removed.add(name)
            for fd in fds:
                if "FDSTORE=1" not in lines:
                    os.close(fd)
                elif len(self.kept) >= self.limit:
                    os.close(fd)
                    self.refused += 1
                else:
                    self.prune()
                    self.kept.append((name, fd))

    def prune(self):
        if self.removed:
            for name, fd in self.kept:
                if name in self.removed:
                    os.close(fd)
            self.kept = [k for k in self.kept if k[0] not in self.removed]
            self.removed = set()

    def count(self):
        with self.lock:
            self.prune()
            return len(self.kept)

    def settle(self):
        """Every datagram sent so far is applied: the count holds still for 200 ms."""
        last, since = -1, time.monotonic()
        while time.monotonic() - since < 0.2:
            now = self.count()
            if now != last:
                last, since = now, time.monotonic()
            time.sleep(0.01)

    def state_size(self):
        with self.lock:
            for name, fd in self.kept:
                if name == "state":
                    return os.fstat(fd).st_size
        return 0

    def start(self, argv, cwd, env, out):
        """The restart job: argv with the kept descriptors from 3 on."""
        with self.lock:
            self.prune()
            fds = [fd for _, fd in self.kept]
            names = [n for n, _ in self.kept]
        env = dict(env)
        if fds:
            env["LISTEN_FDS"] = str(len(fds))
            env["LISTEN_FDNAMES"] = ":".join(names)
        return Child(argv, cwd, env, out, fds)


class Child:
    """A process started as a service manager starts it: descriptors placed from 3 on,
    LISTEN_PID its own pid, nothing else of this script's."""

    def __init__(self, argv, cwd, env, out, fds):
        target = 3 + len(fds)
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                os.chdir(cwd)
                null = os.open("/dev/null", os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(out.fileno(), 1)
                os.dup2(out.fileno(), 2)
                keep = set(fds)
                for name in os.listdir("/proc/self/fd"):
                    fd = int(name)
                    if fd > 2 and fd not in keep:
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                # Out of the target range first, then down into it: within the limit,
                # since only descriptors in the way move.
                placed = list(fds)
                for i, fd in enumerate(placed):
                    if fd < target and fd != 3 + i:
                        placed[i] = fcntl.fcntl(fd, fcntl.F_DUPFD, target)
                        os.close(fd)
                for i, fd in enumerate(placed):
                    if fd != 3 + i:
                        os.dup2(fd, 3 + i)
                        os.close(fd)
                    else:
                        os.set_inheritable(fd, True)
                if fds:
                    env["LISTEN_PID"] = str(os.getpid())
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.returncode = None

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
                return self.returncode
            time.sleep(0.005)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise run_bench.BenchError("pid %d did not end" % self.pid)


class Echo:
    """The prober's target: answers each connection's first byte."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        with conn:
            conn.settimeout(30)
            try:
                data = conn.recv(1)
                if data:
                    conn.sendall(data)
                    conn.recv(1)
            except OSError:
                pass


class Prober:
    """A new connection every 2 ms, each timed from its connect to its echo."""

    def __init__(self, port):
        self.port = port
        self.waits = []
        self.failures = 0
        self.stopping = False
        self.lock = threading.Lock()
        self.threads = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            t = threading.Thread(target=self.probe, daemon=True)
            t.start()
            self.threads.append(t)
            time.sleep(0.002)

    def probe(self):
        began = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                s.sendall(b"p")
                ok = s.recv(1) == b"p"
        except OSError:
            ok = False
        with self.lock:
            if ok:
                self.waits.append(time.monotonic() - began)
            else:
                self.failures += 1

    def stop(self):
        self.stopping = True
        self.thread.join()
        for t in self.threads:
            t.join(35)


def micros(log, label):
    m = re.findall(r"%s\| .*?us=(\d+)\|" % label, log)
    return int(m[-1]) if m else -1


def field(log, label, name):
    m = re.findall(r"%s\| .*?%s=(\d+)\|" % (label, name), log)
    return int(m[-1]) if m else -1


def measure(args, n, procs, work):
    opener = run_bench.Opener()
    echo = Echo()
    relay = procs.start("benchrelay-%d" % n, [os.path.join(args.bindir, "benchrelay"),
                                              "--handshake", "127.0.0.1:0"])
    relay_port = int(procs.wait_output(
        relay, r"^benchrelay handshake on 127\.0\.0\.1:(\d+)$").group(1))
    held_port, probe_port = run_bench.free_port(), run_bench.free_port()
    gate = procs.start("benchgate-%d" % n, [
        os.path.join(args.bindir, "benchgate"), "--listen", "127.0.0.1:0",
        "--relay", "127.0.0.1:%d" % relay_port,
        "--map", "bench@%d=127.0.0.1:%d" % (held_port, opener.port),
        "--map", "bench@%d=127.0.0.1:%d" % (probe_port, echo.port)])
    gate_port = int(procs.wait_output(
        gate, r"^benchgate listening on 127\.0\.0\.1:(\d+)$").group(1))

    home = tempfile.mkdtemp(prefix="client-", dir=work)
    shutil.copy2(os.path.join(args.bindir, "client"), home)
    os.makedirs(os.path.join(home, "log"))
    with open(os.path.join(home, "client.conf"), "w") as f:
        f.write("[default]\nlog_dir_path_linux=%s/log/\nlog_file_name=client\npid_path=%s\n"
                "[server]\ngatesvrip=127.0.0.1\ngatesvrport=%d\nlisten_ip=127.0.0.1\n" %
                (home, home, gate_port))
    limit = 2 * n + 64
    store = Store(limit)
    env = dict(os.environ, NOTIFY_SOCKET=store.address, FDSTORE=str(limit))
    out_path = os.path.join(work, "client-%d.out" % n)
    out = open(out_path, "ab")

    def ready(count):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(out_path, errors="replace") as f:
                text = f.read()
            if text.count("localport(%d)" % probe_port) >= count:
                return
            time.sleep(0.01)
        raise run_bench.BenchError("client not ready: " + text[-300:])

    def log():
        text = ""
        for name in sorted(os.listdir(os.path.join(home, "log"))):
            if not os.path.isfile(os.path.join(home, "log", name)):
                continue
            with open(os.path.join(home, "log", name), errors="replace") as f:
                text += f.read()
        return text

    argv = [os.path.join(home, "client"), "-d", "bench", "bench"]
    first = store.start(argv, home, env, out)
    ready(1)
    opener.open_until(n, held_port, timeout=120)
    time.sleep(1)
    rss_before = run_bench.rss_kib(first.pid)

    prober = Prober(probe_port)
    time.sleep(0.5)
    signalled = time.monotonic()
    first.send_signal(signal.SIGTERM)
    first.wait(60)
    stopped = time.monotonic()
    store.settle()
    kept = store.count()
    state_bytes = store.state_size()
    began = time.monotonic()
    second = store.start(argv, home, env, out)
    deadline = time.monotonic() + 60
    while "takeBack|" not in log() and time.monotonic() < deadline:
        time.sleep(0.005)
    took_back = time.monotonic()
    ready(2)
    time.sleep(1)
    prober.stop()
    rss_after = run_bench.rss_kib(second.pid)

    # Every carried tunnel carries a byte each way. Which far end belongs to which
    # local socket is not known here (the opener pairs them by accept order): every
    # local socket sends, then every far end must have exactly one byte; and back.
    def one_byte_each(senders, receivers, byte):
        for sock in senders:
            sock.sendall(byte)
        got = 0
        for sock in receivers:
            try:
                if sock.recv(1) == byte:
                    got += 1
            except OSError:
                pass
        return got

    good = min(one_byte_each(opener.local, opener.far, b"x"),
               one_byte_each(opener.far, opener.local, b"y"))
    text = log()
    row = {
        "tunnels": n,
        "carried": field(text, "takeBack", "tunnels"),
        "carry_a_byte": good,
        "kept_fds": kept,
        "refused": store.refused,
        "gap_ms": 1000 * max(prober.waits) if prober.waits else -1,
        "probes": len(prober.waits),
        "probe_failures": prober.failures,
        "stop_ms": 1000 * (stopped - signalled),
        "handover_ms": micros(text, "handOver") / 1000.0,
        "start_ms": 1000 * (took_back - began),
        "takeback_ms": micros(text, "takeBack") / 1000.0,
        "rss_before_kib": rss_before,
        "rss_after_kib": rss_after,
        "state_bytes": state_bytes,
    }
    second.send_signal(signal.SIGINT)
    second.wait(30)
    store.stopping = True
    opener.close_all()
    procs.stop(gate)
    procs.stop(relay)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bindir", default="build/bin")
    parser.add_argument("--tunnels", default="1000,4000")
    args = parser.parse_args()
    args.bindir = os.path.abspath(args.bindir)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="handover-bench-")
    procs = run_bench.Processes(work)
    rows = []
    try:
        for n in [int(x) for x in args.tunnels.split(",")]:
            if 4 * n + 300 > hard:
                print("bench: %d tunnels do not fit under the open-file limit %d" % (n, hard))
                continue
            rows.append(measure(args, n, procs, work))
            print("bench: %r" % rows[-1], flush=True)
    finally:
        procs.stop_all()
    print("| tunnels | carried (carry a byte) | longest wait of a new connection | stop: "
          "signal to exit (hand-over) | start: exec to taken back (take-back) | RSS before / "
          "after | state |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %(tunnels)d | %(carried)d (%(carry_a_byte)d) | %(gap_ms).0f ms "
              "(%(probes)d probes, %(probe_failures)d failed) | %(stop_ms).0f ms "
              "(%(handover_ms).1f ms) | %(start_ms).0f ms (%(takeback_ms).1f ms) | "
              "%(rss_before_kib)d / %(rss_after_kib)d KiB | %(state_bytes)d bytes |" % r)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
