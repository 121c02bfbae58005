#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and runs each
# on its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh            smoke run: FUZZ_SECONDS (default 60) of a core per target
#   scripts/fuzz.sh --long     long run: FUZZ_SECONDS (default 3600) per target; the inputs
#                              it finds are kept in build-fuzz/corpus/<name>/
#   scripts/fuzz.sh --merge    folds build-fuzz/corpus/<name>/ into fuzz/corpus/<name>/
#                              (only inputs that add coverage) for committing
#   FUZZ_TARGETS="config"      only these targets
# A crash stops the run with status 1 and leaves its input in build-fuzz/artifacts/;
# minimise it (<name>_fuzz -minimize_crash=1 FILE), fix the fault, and add the input to
# fuzz/corpus/<name>/ so that tests/fuzz/fuzz_replay_test keeps replaying it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:---smoke}
case "$mode" in
  --smoke) seconds=${FUZZ_SECONDS:-60} ;;
  --long) seconds=${FUZZ_SECONDS:-3600} ;;
  --merge) seconds=0 ;;
  *) echo "usage: scripts/fuzz.sh [--smoke|--long|--merge]" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
"$root/scripts/deps.sh"
targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls *_target.cpp | sed 's/_target\.cpp$//' | tr '\n' ' ')}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
CXX=clang++ CC=clang cmake -S "$root" -B "$build" -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >/dev/null
build_targets=()
for t in $targets; do build_targets+=(--target "${t}_fuzz"); done
cmake --build "$build" -j "$(nproc)" "${build_targets[@]}"

mkdir -p "$build/artifacts" "$build/logs"
if [ "$mode" = --merge ]; then
  for t in $targets; do
    mkdir -p "$build/corpus/$t"
    "$build/bin/${t}_fuzz" -merge=1 -close_fd_mask=1 "$root/fuzz/corpus/$t" "$build/corpus/$t"
  done
  exit 0
fi

# One run per target, all at once; each writes what it finds into a corpus of its own
# so that the repository's seeds stay as committed. Each runs for as long as gives it
# `seconds` of a core: with more targets than cores that is seconds x targets / cores
# (3 targets on 2 cores: 90 s, where one after the other two at a time took 120 s
# and left a core idle for the last 60).
run_one() {
  local t=$1 corpus
  if [ "$mode" = --long ]; then corpus=$build/corpus/$t; else corpus=$(mktemp -d); fi
  mkdir -p "$corpus"
  local status=0
  "$build/bin/${t}_fuzz" -max_total_time="$wall" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$corpus" "$root/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || status=$?
  [ "$mode" = --long ] || rm -rf "$corpus"
  return $status
}
count=$(wc -w <<<"$targets") cores=$(nproc)
wall=$seconds
[ "$count" -le "$cores" ] || wall=$(((seconds * count + cores - 1) / cores))
pids=() names=()
for t in $targets; do
  run_one "$t" & pids+=($!); names+=("$t")
done
failed=0
printf '%-16s %14s %8s %s\n' target executions seconds result
for i in "${!pids[@]}"; do
  t=${names[$i]} result=ok
  wait "${pids[$i]}" || { result="FAILED (see $build/logs/$t.log)"; failed=1; }
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/logs/$t.log" | tail -1)
  printf '%-16s %14s %8s %s\n' "$t" "${execs:-?}" "${took:-?}" "$result"
  if [ "$result" != ok ]; then grep -E 'ERROR|SUMMARY|Test unit written' "$build/logs/$t.log" | head -5 >&2 || true; fi
done
exit $failed
