#!/usr/bin/env python3
"""The load side of the benchmark's round-trip rows, run inside the client host's
network namespace (bench/run_bench.py starts it there with `ip netns exec`).

    ttfb_probe.py run --target IP:PORT [--tls CA NAME] --conns N --each K
                      [--rtt NAME=IP:PORT]...
        N connections at once, each making K fresh HTTP/1.0 requests one after the
        other (after two requests of warm-up, one at a time, not counted), their
        starts spread over one warm-up request's time. A
        sample is the time from the start of the TCP connect to the slot until
        the answer's first byte: what an application sees, the connect included.
        With --tls, the probe itself speaks TLS to the target (the "no hop" slot
        over TLS), verifying NAME against CA and resuming its last session as
        clients do. Meanwhile, every 50 ms, the TCP connect time to each --rtt
        endpoint: the link's round trip under this load. Prints one JSON object.
    ttfb_probe.py rtt [--rtt NAME=IP:PORT]... [--count N]
        The median TCP connect time to each endpoint, over N connects, idle.
    ttfb_probe.py wait IP:PORT [--timeout S]
        Returns once IP:PORT accepts a connection; fails after S seconds.
    ttfb_probe.py sink IP:PORT
        Accepts connections and closes them, for --rtt to connect to.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time

REQUEST = b"GET / HTTP/1.0\r\nHost: bench\r\nConnection: close\r\n\r\n"


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


class Target:
    def __init__(self, address, tls):
        self.address = address
        self.context = None
        self.session = None
        self.lock = threading.Lock()
        if tls:
            ca, self.name = tls
            self.context = ssl.create_default_context(cafile=ca)

    def first_byte(self):
        """Milliseconds from the connect's start to the answer's first byte; reads
        the rest of the answer so that the target, not the probe, ends it."""
        started = time.perf_counter()
        s = socket.create_connection(self.address, timeout=10)
        try:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.context is not None:
                with self.lock:
                    session = self.session
                s = self.context.wrap_socket(s, server_hostname=self.name, session=session)
                with self.lock:
                    self.session = s.session
            s.sendall(REQUEST)
            if not s.recv(4096):
                raise OSError("closed before the answer")
            took = (time.perf_counter() - started) * 1000.0
            while s.recv(4096):
                pass
            return took
        finally:
            s.close()


def connect_time(address):
    started = time.perf_counter()
    s = socket.create_connection(address, timeout=5)
    took = (time.perf_counter() - started) * 1000.0
    s.close()
    return took


def run(args):
    target = Target(endpoint(args.target), args.tls)
    errors = []
    warm = []
    for _ in range(2):
        try:
            warm.append(target.first_byte())
        except OSError as e:
            errors.append("warm-up: %s" % e)
    # Started all at once, connections that each take the same time would stay in
    # step for good and reach the far end in bursts of N; spread over one first
    # byte's time, N stay in flight without that.
    spread = (min(warm) if warm else 0.0) / 1000.0 / max(1, args.conns)
    samples = []
    samples_lock = threading.Lock()

    def worker(start):
        time.sleep(start)
        mine = []
        for _ in range(args.each):
            try:
                mine.append(target.first_byte())
            except OSError as e:
                with samples_lock:
                    errors.append(str(e))
        with samples_lock:
            samples.extend(mine)

    rtt = {}
    done = threading.Event()

    def rtt_sampler():
        links = [(name, endpoint(addr)) for name, _, addr in
                 (item.partition("=") for item in args.rtt)]
        for name, _ in links:
            rtt[name] = []
        while not done.is_set():
            for name, address in links:
                try:
                    rtt[name].append(connect_time(address))
                except OSError:
                    pass
            done.wait(0.05)

    sampler = threading.Thread(target=rtt_sampler)
    workers = [threading.Thread(target=worker, args=(i * spread,)) for i in range(args.conns)]
    started = time.perf_counter()
    sampler.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    seconds = time.perf_counter() - started
    done.set()
    sampler.join()
    json.dump({"samples": samples, "errors": len(errors), "first_error": errors[:1],
               "rtt": rtt, "seconds": seconds}, sys.stdout)
    print()
    return 0


def idle_rtt(args):
    out = {}
    for name, _, addr in (item.partition("=") for item in args.rtt):
        times = sorted(connect_time(endpoint(addr)) for _ in range(args.count))
        out[name] = times[len(times) // 2]
    json.dump(out, sys.stdout)
    print()
    return 0


def wait(args):
    deadline = time.monotonic() + args.timeout
    while True:
        try:
            socket.create_connection(endpoint(args.address), timeout=1).close()
            return 0
        except OSError as e:
            if time.monotonic() > deadline:
                print("%s does not accept: %s" % (args.address, e), file=sys.stderr)
                return 1
            time.sleep(0.05)


def sink(args):
    listener = socket.create_server(endpoint(args.address), backlog=1024)
    print("sink on %s" % args.address, flush=True)
    while True:
        conn, _ = listener.accept()
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("--target", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CA", "NAME"))
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--each", type=int, default=10)
    p.add_argument("--rtt", action="append", default=[])
    p = sub.add_parser("rtt")
    p.add_argument("--rtt", action="append", default=[])
    p.add_argument("--count", type=int, default=10)
    p = sub.add_parser("wait")
    p.add_argument("address")
    p.add_argument("--timeout", type=float, default=10)
    p = sub.add_parser("sink")
    p.add_argument("address")
    args = parser.parse_args()
    return {"run": run, "rtt": idle_rtt, "wait": wait, "sink": sink}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
