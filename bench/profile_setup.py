#!/usr/bin/env python3
"""Profiles the client's tunnel set-up path on the benchmark's bed.

    client (under the tool) --> benchrelay --> nginx, logged in to benchgate;
    wrk with `Connection: close` makes every request a fresh tunnel.

--tool callgrind runs the client under valgrind's callgrind from its start, zeroes
the counters once it has logged in and a short warm-up has passed, and dumps them
after the measured wrk run: instruction counts, which the machine's load does not
change. Prints the instructions per tunnel and the top functions, inclusive and
self (callgrind_annotate), and leaves the profile in --out.

--tool strace attaches `strace -c -f` to the running client (every thread) for the
measured wrk run and prints each system call's count per tunnel.

A tunnel here is one answered request; wrk's socket errors are printed beside it,
and a run with any is reported as such, since failed tunnels cost calls too.

Needs the bench build (scripts/bench.sh, or BUILD_DIR=build-bench BUILD_TYPE=Release
scripts/build.sh) and the bench's packages; docs/performance.md has the figures.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench as rb  # noqa: E402


def wrk(port, conns, seconds, timeout_s):
    text = rb.run(["wrk", "-t", "1", "-c", str(conns), "-d", "%ds" % seconds,
                   "--timeout", "%ds" % timeout_s, "-H", "Connection: close",
                   "http://127.0.0.1:%d/" % port], seconds + timeout_s + 30)
    answered = re.search(r"^\s*(\d+) requests in", text, re.M)
    if not answered:
        raise rb.BenchError("wrk gave no result: %s" % text.strip()[-200:])
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    return int(answered.group(1)), sum(int(x) for x in errors.groups()) if errors else 0


def strace_table(path, tunnels):
    """strace -c's table, with each count per tunnel."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
                calls = int(fields[3])
                errors = int(fields[4]) if len(fields) == 6 else 0
                rows.append((fields[-1], calls, errors))
    rows.sort(key=lambda r: -r[1])
    total = sum(r[1] for r in rows)
    out = ["%-20s %10s %12s %12s" % ("syscall", "calls", "per tunnel", "errors/tun")]
    for name, calls, errors in rows:
        out.append("%-20s %10d %12.2f %12.2f" % (name, calls, calls / float(tunnels),
                                                 errors / float(tunnels)))
    out.append("%-20s %10d %12.2f" % ("total", total, total / float(tunnels)))
    return "\n".join(out)


def log_lines(client):
    """Lines in the client's log files so far."""
    count = 0
    for top, _, files in os.walk(os.path.join(client.home, "log")):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                count += f.read().count(b"\n")
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="directory of client, benchgate, benchrelay")
    parser.add_argument("--tool", required=True, choices=("callgrind", "strace"))
    parser.add_argument("--out", required=True, help="directory for the raw profile")
    parser.add_argument("--seconds", type=int, default=10, help="length of the measured run")
    parser.add_argument("--conns", type=int, default=8, help="wrk's connections")
    parser.add_argument("--top", type=int, default=30, help="functions listed")
    parser.add_argument("--full", action="store_true",
                        help="strace: every call with its thread (strace -f), not the counts; "
                             "with --conns 1 it shows one tunnel's calls and thread hops")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="client-profile.")
    procs = rb.Processes(work)
    try:
        bed = rb.Bed(procs, args.bin, work)
        bed.start({})
        wrap = []
        if args.tool == "callgrind":
            profile = os.path.join(args.out, "callgrind.out")
            wrap = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile]
        client = rb.Client(bed, "profile", ["http"], wrap=wrap, ready_timeout=120)
        # No TLS client here: the TLS gate gets no ports.
        bed.start_gate(client.maps(), [])
        client.start()
        port = client.ports["http"]
        # Warm-up: thread stacks, pools and the allocator's arenas grow on the first
        # tunnels; the measured run should see the steady state.
        warm, _ = wrk(port, args.conns, 2, 10)
        rb.say("warm-up: %d tunnels" % warm)
        lines_before = log_lines(client)

        if args.tool == "callgrind":
            rb.run(["callgrind_control", "-z", str(client.pid)], 60)
            tunnels, errors = wrk(port, args.conns, args.seconds, 10)
            rb.run(["callgrind_control", "-d", "measured", str(client.pid)], 60)
            dumps = sorted(f for f in os.listdir(args.out) if f.startswith("callgrind.out."))
            if not dumps:
                raise rb.BenchError("callgrind wrote no dump")
            dump = os.path.join(args.out, dumps[-1])
            text = open(dump, errors="replace").read()
            m = re.search(r"^summary:\s*(\d+)", text, re.M) or \
                re.search(r"^totals:\s*(\d+)", text, re.M)
            total = int(m.group(1)) if m else 0
            print("tunnels: %d, wrk errors: %d, log lines per tunnel: %.2f" % (
                tunnels, errors, (log_lines(client) - lines_before) / float(tunnels)))
            print("instructions: %d, per tunnel: %.0f" % (total, total / float(tunnels)))
            for inclusive in ("yes", "no"):
                annotated = rb.run(["callgrind_annotate", "--inclusive=" + inclusive,
                                    "--threshold=100", dump], 120)
                keep = os.path.join(args.out, "annotate-%s.txt" % (
                    "inclusive" if inclusive == "yes" else "self"))
                with open(keep, "w") as f:
                    f.write(annotated)
                print("\n%s (Ir per tunnel, share):" % (
                    "inclusive" if inclusive == "yes" else "self"))
                listed = 0
                for line in annotated.splitlines():
                    m = re.match(r"^\s*([\d,]+)\s+(?:\(\s*([\d.]+)%\)\s+)?(.*)$", line)
                    if not m or listed >= args.top or "PROGRAM TOTALS" in line:
                        continue
                    if ":" not in m.group(3) and "???" not in m.group(3):
                        continue
                    ir = int(m.group(1).replace(",", ""))
                    # Thread entry frames, active when the counters were zeroed, come
                    # out with the whole run as their own cost: not a finding.
                    if inclusive == "no" and total and ir > 0.99 * total:
                        continue
                    print("%12.0f %6.1f%%  %s" % (ir / float(tunnels), 100.0 * ir / total
                                                  if total else 0, m.group(3)[:150]))
                    listed += 1
        else:
            trace = os.path.join(args.out, "strace-full.txt" if args.full else "strace-c.txt")
            tracer = subprocess.Popen(["strace"] + (["-tt"] if args.full else ["-c"]) +
                                      ["-f", "-o", trace, "-p", str(client.pid)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
            time.sleep(1)  # strace's attach to every thread
            tunnels, errors = wrk(port, args.conns, args.seconds, 10)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
            print("tunnels: %d, wrk errors: %d, log lines per tunnel: %.2f" % (
                tunnels, errors, (log_lines(client) - lines_before) / float(tunnels)))
            if args.full:
                print("calls written to " + trace)
            else:
                print(strace_table(trace, tunnels))
        client.stop()
        return 0
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except rb.BenchError as e:
        rb.say("profile failed: %s" % e)
        sys.exit(1)
