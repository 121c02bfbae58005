#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                       plain build in build/
#   SANITIZE=address,undefined scripts/test.sh   sanitizer build in build-asan/
#   SANITIZE=thread scripts/test.sh              sanitizer build in build-tsan/
# The plain run ends with a smoke run of every fuzz target (scripts/fuzz.sh, 60 s each,
# FUZZ_SECONDS to change it; FUZZ_SMOKE=0 to leave it out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
case "${SANITIZE:-}" in
  "") export BUILD_DIR=${BUILD_DIR:-$root/build} ;;
  thread) export BUILD_DIR=${BUILD_DIR:-$root/build-tsan}; args+=(-DSANITIZE=thread) ;;
  *) export BUILD_DIR=${BUILD_DIR:-$root/build-asan}; args+=(-DSANITIZE=$SANITIZE) ;;
esac
"$root/scripts/build.sh" "${args[@]}"
cd "$BUILD_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
ctest --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600
if [ -z "${SANITIZE:-}" ] && [ "${FUZZ_SMOKE:-1}" != 0 ]; then
  "$root/scripts/fuzz.sh" --smoke
fi
