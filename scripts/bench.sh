#!/usr/bin/env bash
# The benchmark suite: installs the contenders and load generators it needs, builds
# the client and the benchmark peers in Release (build-bench/), then measures bulk
# transfer, latency, connection set-up and the client's footprint on loopback, with
# the client, haproxy (as packaged and with splicing), socat and no hop at all in the
# same slot; and set-up and bulk over TLS to the relay hop, the client (relay_tls)
# beside haproxy with ssl on its server line; and, as root, the first byte over real
# round trips: the gate and the relay in network namespaces of their own behind vde
# wirefilter's delay. Prints the results and writes them as Markdown to
# bench/results/latest.md (BENCH_OUT overrides).
#
# BENCH_QUICK=1 makes one run of 2 s per measurement and writes to
# build-bench/bench-quick.md instead; BENCH_RUNS, BENCH_SECONDS and BENCH_ONLY
# (footprint,bulk,latency,setup,tls,rtt,handover) are described in bench/run_bench.py.
# The handover section's 10,000 tunnels need an open-file limit above 40,000: run as
# root, it raises its own up to /proc/sys/fs/nr_open; otherwise it stops and says so.
# bench/profile_setup.py profiles the tunnel set-up path on the same bed, with
# callgrind or strace, from this build (docs/performance.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

# Only the benchmark needs these; the build and the test suite do not (scripts/deps.sh).
# iproute2, vde-switch and vde-wirefilter make the round-trip rows' network (this kernel
# may lack netem, so the delay is wirefilter's).
PACKAGES=(iperf3 sockperf wrk nginx-light socat haproxy openssl iproute2 vde-switch
          vde-wirefilter)

. "$root/scripts/apt_packages.sh"
install_missing_packages "${PACKAGES[@]}"

BUILD_DIR=$build BUILD_TYPE=Release BUILD_TARGETS="client benchgate benchrelay" \
  "$root/scripts/build.sh" -DCLIENT_BUILD_TESTS=OFF

if [ -n "${BENCH_QUICK:-}" ] && [ "${BENCH_QUICK}" != 0 ]; then
  out=${BENCH_OUT:-$build/bench-quick.md}
else
  out=${BENCH_OUT:-$root/bench/results/latest.md}
fi
exec python3 "$root/bench/run_bench.py" --bin "$build/bin" --source "$root" --out "$out"
