#!/usr/bin/env python3
"""What a restart that hands ports and tunnels over costs and keeps.

    bench/handover_bench.py [--bindir build/bin] [--tunnels 1000,10000]
                            [--roads store,supervisor]

Runs the client against benchgate and benchrelay on loopback with N idle tunnels
open, restarts it along each road, and reports per road and N:

- store: systemd's file-descriptor store, played here (a datagram socket at
  NOTIFY_SOCKET that keeps the descriptors sent with FDSTORE=1 under their FDNAME,
  forgets them on FDSTOREREMOVE=1, and passes them to the next start from descriptor
  3 on with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES); the stop is SIGTERM;
- supervisor: `client --start`, then `client --restart` after a copy of the binary
  was renamed over the running one's path, as a package upgrade does.

- carried: the tunnels the next client took back, and how many of them then carry
  a byte each way;
- the gap: the longest a new connection waited for its first answer, with a prober
  connecting every 2 ms through the restart;
- the stop (store: SIGTERM to exit; supervisor: --restart to the old worker's end)
  and the start (store: exec to the take-back's end; supervisor: the old worker's
  end to it), with the client's own handOver| and takeBack| times (us=) beside them;
- memory: the client's RSS before the stop and its peak (VmHWM, which takes in the
  hand-over), its RSS and peak after the take-back, and the state's size in the store;
- the load average before each row: the machine may be shared.

Each process holds two descriptors per tunnel at most (the client its ends, the
store those once handed over, the opener, a process of its own, the far ends):
10,000 tunnels need an open-file limit a little above 20,000. The script raises its
own (which the clients inherit) to what it needs; above the hard limit only root with
CAP_SYS_RESOURCE may, up to /proc/sys/fs/nr_open, and it stops with the reason (and
how many tunnels would fit) when it cannot.
"""
import argparse
import fcntl
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Run from run_bench.py, share its module (and its BenchError) rather than load a copy.
if "run_bench" not in sys.modules and getattr(sys.modules["__main__"], "SLOT_TARGETS", None):
    sys.modules["run_bench"] = sys.modules["__main__"]
import run_bench  # noqa: E402  (Processes, Opener, free_port, rss_kib)


class Store:
    """The service manager's file-descriptor store, as systemd 252 keeps it.

    systemd reads its notification socket before it looks at a child's exit, so the
    next start sees every datagram the stopping client sent: drain() plays that, at
    once, instead of waiting for the store to look still (which would count the
    bench's own waiting into the restart's gap)."""

    def __init__(self, limit):
        self.limit = limit
        self.address = "@client-bench-store-%d-%d" % (os.getpid(), limit)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind("\0" + self.address[1:])
        self.sock.setblocking(False)
        self.kept = {}  # name -> [fd, ...], in the order stored (dicts keep it)
        self.total = 0  # descriptors in kept (counted, not summed per datagram)
        self.lock = threading.Lock()  # held while reading and applying datagrams
        self.refused = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            select.select([self.sock], [], [], 0.05)
            self.drain()

    def drain(self):
        """Applies every datagram queued now."""
        with self.lock:
            while True:
                try:
                    msg, fds, flags, _ = socket.recv_fds(self.sock, 4096, 253)
                except (BlockingIOError, InterruptedError):
                    return
                if flags & socket.MSG_CTRUNC:
                    raise run_bench.BenchError("the store lost descriptors (MSG_CTRUNC)")
                self.apply(msg.decode(errors="replace"), fds)

    def stored(self):
        return self.total

    def apply(self, text, fds):
        lines = text.split("\n")
        name = "stored"
        for line in lines:
            if line.startswith("FDNAME="):
                name = line[7:]
        if "FDSTOREREMOVE=1" in lines:
            for fd in self.kept.pop(name, []):
                os.close(fd)
                self.total -= 1
        for fd in fds:
            if "FDSTORE=1" not in lines:
                os.close(fd)
            elif self.stored() >= self.limit:
                os.close(fd)
                self.refused += 1
            else:
                self.kept.setdefault(name, []).append(fd)
                self.total += 1

    def count(self):
        self.drain()
        with self.lock:
            return self.stored()

    def state_size(self):
        with self.lock:
            for fd in self.kept.get("state", []):
                return os.fstat(fd).st_size
        return 0

    def start(self, argv, cwd, env, out):
        """The restart job: argv with the kept descriptors from 3 on."""
        self.drain()
        with self.lock:
            pairs = [(n, fd) for n, fds in self.kept.items() for fd in fds]
        fds = [fd for _, fd in pairs]
        env = dict(env)
        if fds:
            env["LISTEN_FDS"] = str(len(fds))
            env["LISTEN_FDNAMES"] = ":".join(n for n, _ in pairs)
        child = Child(argv, cwd, env, out, fds)
        # systemd keeps its copies until the service removes them (a failed start
        # gets them again); here they go at once: with 9,000 tunnels they and the
        # probes waiting through the restart would not fit under this process's
        # open-file limit together.
        with self.lock:
            for fds in self.kept.values():
                for fd in fds:
                    os.close(fd)
            self.kept, self.total = {}, 0
        return child

    def close(self):
        self.stopping = True
        self.thread.join()
        with self.lock:
            for fds in self.kept.values():
                for fd in fds:
                    os.close(fd)
            self.kept, self.total = {}, 0
        self.sock.close()


def place(fds):
    """Moves fds[i] to descriptor 3 + i with one descriptor to spare at most: a
    descriptor in the way moves to the lowest free number (never a placed one, which
    is taken) and on again if that is wanted later. Moving everything out of the
    range first would need twice as many under the open-file limit."""
    pos = list(fds)
    holder = {fd: i for i, fd in enumerate(fds)}
    for i in range(len(fds)):
        want = 3 + i
        if pos[i] == want:
            os.set_inheritable(want, True)
            continue
        j = holder.pop(want, None)
        if j is not None:
            spare = fcntl.fcntl(want, fcntl.F_DUPFD, 3)
            holder[spare], pos[j] = j, spare
        os.dup2(pos[i], want)
        os.close(pos[i])
        del holder[pos[i]]
        holder[want], pos[i] = i, want


class Child:
    """A process started as a service manager starts it: descriptors placed from 3 on,
    LISTEN_PID its own pid, nothing else of this script's."""

    def __init__(self, argv, cwd, env, out, fds):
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
                place(fds)
                if fds:
                    env["LISTEN_PID"] = str(os.getpid())
                os.execve(argv[0], argv, env)
            except BaseException as e:
                os.write(2, ("bench: the start failed: %r\n" % e).encode())
            finally:
                os._exit(127)
        self.pid = pid
        self.returncode = None

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout):
        """Its exit status; its peak RSS (KiB, from its rusage) in self.peak_kib."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status, usage = os.wait4(self.pid, os.WNOHANG)
            if done == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
                self.peak_kib = usage.ru_maxrss
                return self.returncode
            time.sleep(0.001)
        self.kill()
        raise run_bench.BenchError("pid %d did not end" % self.pid)

    def kill(self):
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.returncode = -signal.SIGKILL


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


class Log:
    """The client's log files, read on from where the last look stopped (with 10,000
    tunnels they hold megabytes, read again and again while a restart is timed)."""

    def __init__(self, directory):
        self.directory = directory
        self.offsets = {}
        self.text = ""

    def read(self):
        for name in sorted(os.listdir(self.directory)):
            path = os.path.join(self.directory, name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                f.seek(self.offsets.get(name, 0))
                data = f.read()
            # Up to the last whole line: the rest is read with its end next time.
            end = data.rfind(b"\n") + 1
            self.offsets[name] = self.offsets.get(name, 0) + end
            self.text += data[:end].decode(errors="replace")
        return self.text

    def wait_for(self, needle, timeout, after=0):
        """The time the needle first appeared past offset after of the text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.read()[after:]:
                return time.monotonic()
            time.sleep(0.002)
        raise run_bench.BenchError("no %r in the client's log within %d s" % (needle, timeout))


def field(log, label, name):
    m = re.findall(r"%s\| .*?%s=(\d+)\|" % (re.escape(label), name), log)
    return int(m[-1]) if m else -1


def peak_kib(pid):
    try:
        return int(run_bench.proc_status(pid)["VmHWM"].split()[0])
    except (OSError, KeyError):
        return -1


def carry_a_byte(opener):
    """How many tunnels carry a byte each way. Which far end belongs to which local
    socket is not known here (the opener pairs them by accept order): every local
    socket sends, then every far end must have exactly one byte; and back."""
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
    return min(one_byte_each(opener.local, opener.far, b"x"),
               one_byte_each(opener.far, opener.local, b"y"))


class OpenerProcess:
    """run_bench.Opener in a process of its own: its two ends of every tunnel do not
    count against this process's open-file limit, which the store fills."""

    def __init__(self):
        mine, its = socket.socketpair()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--opener",
                                      str(its.fileno())], pass_fds=[its.fileno()],
                                     stdin=subprocess.DEVNULL)
        its.close()
        self.link = mine.makefile("rw")
        mine.close()
        self.port = self.ask(None)["port"]

    def ask(self, command):
        if command is not None:
            self.link.write(json.dumps(command) + "\n")
            self.link.flush()
        line = self.link.readline()
        if not line:
            raise run_bench.BenchError("the opener ended")
        answer = json.loads(line)
        if "error" in answer:
            raise run_bench.BenchError(answer["error"])
        return answer

    def open_until(self, total, port):
        self.ask({"do": "open", "total": total, "port": port})

    def close(self):
        try:
            self.link.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def serve_opener(fd):
    link = socket.socket(fileno=fd).makefile("rw")
    opener = run_bench.Opener()

    def answer(value):
        link.write(json.dumps(value) + "\n")
        link.flush()

    answer({"port": opener.port})
    for line in link:
        command = json.loads(line)
        try:
            if command["do"] == "open":
                opener.open_until(command["total"], command["port"],
                                  timeout=120 + command["total"] / 50)
                answer({"ok": True})
            elif command["do"] == "carry":
                answer({"carried": carry_a_byte(opener)})
        except (run_bench.BenchError, OSError) as e:
            answer({"error": str(e)})
    opener.close_all()


class Bed:
    """benchrelay, benchgate, the opener (the idle tunnels' far end) and the prober's
    echo: one mapped port of held tunnels and one of probes."""

    def __init__(self, args, procs, tag):
        self.args, self.procs = args, procs
        self.opener = OpenerProcess()
        self.echo = Echo()
        relay = procs.start("benchrelay-" + tag, [os.path.join(args.bindir, "benchrelay"),
                                                  "--handshake", "127.0.0.1:0"])
        relay_port = int(procs.wait_output(
            relay, r"^benchrelay handshake on 127\.0\.0\.1:(\d+)$").group(1))
        self.held_port, self.probe_port = run_bench.free_port(), run_bench.free_port()
        gate = procs.start("benchgate-" + tag, [
            os.path.join(args.bindir, "benchgate"), "--listen", "127.0.0.1:0",
            "--relay", "127.0.0.1:%d" % relay_port,
            "--map", "bench@%d=127.0.0.1:%d" % (self.held_port, self.opener.port),
            "--map", "bench@%d=127.0.0.1:%d" % (self.probe_port, self.echo.port)])
        self.gate_port = int(procs.wait_output(
            gate, r"^benchgate listening on 127\.0\.0\.1:(\d+)$").group(1))
        self.peers = [gate, relay]
        self.home = tempfile.mkdtemp(prefix="client-" + tag + "-", dir=procs.work)
        shutil.copy2(os.path.join(args.bindir, "client"), self.home)
        os.makedirs(os.path.join(self.home, "log"))
        os.makedirs(os.path.join(self.home, "run"))
        with open(os.path.join(self.home, "client.conf"), "w") as f:
            f.write("[default]\nlog_dir_path_linux=%s/log/\nlog_file_name=client\n"
                    "pid_path=%s/run\n[server]\ngatesvrip=127.0.0.1\ngatesvrport=%d\n"
                    "listen_ip=127.0.0.1\n" % (self.home, self.home, self.gate_port))
        self.exe = os.path.join(self.home, "client")
        self.out_path = os.path.join(procs.work, "client-%s.out" % tag)
        self.out = open(self.out_path, "ab")
        self.log = Log(os.path.join(self.home, "log"))

    def ready(self, count, timeout=120):
        """The probe port announced count times on the client's terminal output."""
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            with open(self.out_path, errors="replace") as f:
                text = f.read()
            if text.count("localport(%d)" % self.probe_port) >= count:
                return
            time.sleep(0.01)
        raise run_bench.BenchError("client not ready: " + text[-300:])

    def carry_a_byte(self):
        return self.opener.ask({"do": "carry"})["carried"]

    def close(self):
        self.opener.close()
        for proc in self.peers:
            self.procs.stop(proc)
        self.out.close()


def row_of(road, n, bed, prober, text, **measured):
    row = {
        "road": road,
        "tunnels": n,
        "carried": field(text, "takeBack", "tunnels"),
        "left_out": field(text, "handOver", "left_out"),
        "gap_ms": 1000 * max(prober.waits) if prober.waits else -1,
        "probes": len(prober.waits),
        "probe_failures": prober.failures,
        "handover_ms": field(text, "handOver", "us") / 1000.0,
        "takeback_ms": field(text, "takeBack", "us") / 1000.0,
        "fds": field(text, "takeBack", "fds"),
    }
    row.update(measured)
    row["carry_a_byte"] = bed.carry_a_byte()
    return row


def measure_store(args, n, procs):
    """Stop with SIGTERM, the store keeps what the client hands it, the next start
    gets it from descriptor 3 on: systemctl restart under FileDescriptorStoreMax."""
    bed = Bed(args, procs, "store-%d" % n)
    limit = 2 * n + 64
    store = Store(limit)
    env = dict(os.environ, NOTIFY_SOCKET=store.address, FDSTORE=str(limit))
    argv = [bed.exe, "-d", "bench", "bench"]
    first = second = prober = None
    try:
        first = store.start(argv, bed.home, env, bed.out)
        bed.ready(1)
        bed.opener.open_until(n, bed.held_port)
        time.sleep(1)
        rss_before = run_bench.rss_kib(first.pid)

        prober = Prober(bed.probe_port)
        time.sleep(0.5)
        signalled = time.monotonic()
        first.send_signal(signal.SIGTERM)
        first.wait(60)
        stopped = time.monotonic()
        kept = store.count()
        state_bytes = store.state_size()
        mark = len(bed.log.read())
        began = time.monotonic()
        second = store.start(argv, bed.home, env, bed.out)
        took_back = bed.log.wait_for("takeBack|", 60, after=mark)
        bed.ready(2)
        time.sleep(1)
        prober.stop()
        return row_of("store", n, bed, prober, bed.log.read(),
                      stop_ms=1000 * (stopped - signalled),
                      start_ms=1000 * (took_back - began),
                      rss_before_kib=rss_before, peak_stop_kib=first.peak_kib,
                      rss_after_kib=run_bench.rss_kib(second.pid),
                      peak_start_kib=peak_kib(second.pid),
                      state_bytes=state_bytes, kept_fds=kept,
                      refused=store.refused)
    finally:
        if prober is not None and not prober.stopping:
            prober.stop()
        for child in (second, first):
            if child is not None and child.returncode is None:
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(30)
                except run_bench.BenchError:
                    pass
        store.close()
        bed.close()


def child_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        children = [int(x) for x in f.read().split()]
    if len(children) != 1:
        raise run_bench.BenchError("supervisor %d has %d children" % (pid, len(children)))
    return children[0]


def pid_in(pid_file, timeout=30):
    """The supervisor's pid from its pid file (the pid leads it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(pid_file) as f:
                m = re.match(r"\s*(\d+)", f.read())
            if m and os.path.exists("/proc/" + m.group(1)):
                return int(m.group(1))
        except OSError:
            pass
        time.sleep(0.01)
    raise run_bench.BenchError("no running pid in " + pid_file)


def measure_supervisor(args, n, procs):
    """client --start, then client --restart after a copy of the binary was renamed
    over the running one's path, as a package upgrade does."""
    bed = Bed(args, procs, "supervisor-%d" % n)
    env = {k: v for k, v in os.environ.items()
           if k not in ("NOTIFY_SOCKET", "FDSTORE", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES")}
    pid_file = os.path.join(bed.home, "run", "pid_client", "client.pid")

    def invoke(verb):
        return subprocess.Popen([bed.exe, verb, "bench", "bench"], cwd=bed.home, env=env,
                                stdin=subprocess.DEVNULL, stdout=bed.out, stderr=bed.out)

    started = False
    prober = None
    try:
        if invoke("--start").wait(30) != 0:
            raise run_bench.BenchError("client --start failed")
        started = True
        bed.ready(1)
        worker = child_of(pid_in(pid_file))
        bed.opener.open_until(n, bed.held_port)
        time.sleep(1)
        rss_before = run_bench.rss_kib(worker)

        prober = Prober(bed.probe_port)
        time.sleep(0.5)
        shutil.copy2(bed.exe, bed.exe + ".next")
        os.rename(bed.exe + ".next", bed.exe)
        mark = len(bed.log.read())
        # HANDOVER_PERF=FILE: the whole machine sampled for 4 s from just before the
        # restart (perf record -a -g; `perf report --comm client -i FILE`): the new
        # worker takes back after the invocation has returned, beyond its reach.
        perf = None
        if os.environ.get("HANDOVER_PERF"):
            perf = subprocess.Popen(["perf", "record", "-a", "-g", "-F", "999", "-o",
                                     os.environ["HANDOVER_PERF"], "--", "sleep", "4"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        signalled = time.monotonic()
        restart = invoke("--restart")
        # The old worker's peak RSS is read as long as it runs (it is not our child).
        peak_stop, gone, deadline = -1, None, signalled + 90
        while restart.poll() is None or gone is None:
            if gone is None:
                hwm = peak_kib(worker)
                if hwm < 0:
                    gone = time.monotonic()
                else:
                    peak_stop = hwm
            if time.monotonic() > deadline:
                restart.kill()
                raise run_bench.BenchError("client --restart did not end")
            time.sleep(0.001)
        returned = time.monotonic()
        if restart.returncode != 0:
            raise run_bench.BenchError("client --restart ended with %d" % restart.returncode)
        took_back = bed.log.wait_for("takeBack|", 60, after=mark)
        if perf is not None:
            perf.wait(30)
        bed.ready(2)
        time.sleep(1)
        prober.stop()
        worker = child_of(pid_in(pid_file))
        return row_of("supervisor", n, bed, prober, bed.log.read(),
                      stop_ms=1000 * (gone - signalled), start_ms=1000 * (took_back - gone),
                      restart_ms=1000 * (returned - signalled),
                      rss_before_kib=rss_before, peak_stop_kib=peak_stop,
                      rss_after_kib=run_bench.rss_kib(worker), peak_start_kib=peak_kib(worker),
                      state_bytes=-1, kept_fds=-1, refused=0)
    finally:
        if prober is not None and not prober.stopping:
            prober.stop()
        if started:
            stop = invoke("--stop")
            try:
                stop.wait(60)
            except subprocess.TimeoutExpired:
                stop.kill()
        bed.close()


ROADS = {"store": measure_store, "supervisor": measure_supervisor}


def raise_file_limit(tunnels):
    """Room for the largest row. Each process here holds two descriptors per tunnel
    at most: the client its two ends, the store those two once handed over, the
    opener (a process of its own) the two far ends. Above the hard limit only root
    with CAP_SYS_RESOURCE may raise it, up to /proc/sys/fs/nr_open."""
    need = 2 * tunnels + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        with open("/proc/sys/fs/nr_open") as f:
            nr_open = int(f.read())
        try:
            if need > nr_open:
                raise ValueError("/proc/sys/fs/nr_open allows %d" % nr_open)
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, need))
            return need
        except (ValueError, OSError) as e:
            raise run_bench.BenchError(
                "%d tunnels need an open-file limit of %d, the hard limit is %d and it "
                "cannot be raised (%s; as root with CAP_SYS_RESOURCE, up to nr_open %d): "
                "at most %d tunnels fit" % (tunnels, need, hard, e, nr_open,
                                            (hard - 1024) // 2))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def run(bindir, tunnels, roads, work, say=print):
    """The rows, one per road and count of tunnels, each with the load average
    before it (the machine may be shared)."""
    class Args:
        pass
    args = Args()
    args.bindir = os.path.abspath(bindir)
    limit = raise_file_limit(max(tunnels))
    say("handover: open-file limit %d, %d cores" % (limit, os.cpu_count()))
    procs = run_bench.Processes(work)
    rows = []
    try:
        for n in tunnels:
            for road in roads:
                load = os.getloadavg()
                row = ROADS[road](args, n, procs)
                row["load"] = "%.2f %.2f %.2f" % load
                rows.append(row)
                say("handover: %r" % row)
    finally:
        procs.stop_all()
    return rows


def kib(value):
    return "%.1f" % (value / 1024.0) if value >= 0 else "–"


def markdown(rows):
    lines = ["| road | idle tunnels | carried, then carry a byte each way | descriptors "
             "taken back | longest wait of a new connection | stop (of it the hand-over) | "
             "start (of it the take-back) | RSS before the stop / peak at the stop | "
             "RSS after the take-back / its peak | state | load average before |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        road = "systemd's store" if r["road"] == "store" else "`--restart`, new binary"
        extra = ""
        if r["left_out"] > 0:
            extra += ", %d left out" % r["left_out"]
        if r["refused"] > 0:
            extra += ", %d refused by the store" % r["refused"]
        stop = "%.0f ms (%.1f ms)" % (r["stop_ms"], r["handover_ms"])
        if "restart_ms" in r:
            stop += "; `--restart` returned after %.0f ms" % r["restart_ms"]
        lines.append(
            "| %s | %s | %s, %s%s | %s | %.0f ms (%d probes, %d failed) | %s | "
            "%.0f ms (%.1f ms) | %s / %s MiB | %s / %s MiB | %s | %s |" % (
                road, "{:,}".format(r["tunnels"]), "{:,}".format(r["carried"]),
                "{:,}".format(r["carry_a_byte"]), extra, "{:,}".format(r["fds"]),
                r["gap_ms"], r["probes"], r["probe_failures"], stop,
                r["start_ms"], r["takeback_ms"],
                kib(r["rss_before_kib"]), kib(r["peak_stop_kib"]),
                kib(r["rss_after_kib"]), kib(r["peak_start_kib"]),
                "%d KiB" % round(r["state_bytes"] / 1024.0) if r["state_bytes"] > 0 else "–",
                r["load"]))
    return lines


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--opener":
        serve_opener(int(sys.argv[2]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bindir", default="build/bin")
    parser.add_argument("--tunnels", default="1000,10000")
    parser.add_argument("--roads", default="store,supervisor")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="handover-bench-")
    try:
        rows = run(args.bindir, [int(x) for x in args.tunnels.split(",")],
                   args.roads.split(","), work)
    except run_bench.BenchError as e:
        print("handover bench: %s (files kept in %s)" % (e, work), file=sys.stderr)
        return 1
    print("\n".join(markdown(rows)))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
