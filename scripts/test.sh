#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                       plain build in build/, then the sanitizer runs
#   SANITIZE=address,undefined scripts/test.sh   only the sanitizer build in build-asan/
#   SANITIZE=thread scripts/test.sh              only the sanitizer build in build-tsan/
# The plain run goes on with a smoke run of every fuzz target (scripts/fuzz.sh, 60 s of a core each,
# FUZZ_SECONDS to change it; FUZZ_SMOKE=0 to leave it out). Then it builds the client, the
# development peers and the end-to-end tests (tests/client, tests/localcommon,
# tests/protofiles) with AddressSanitizer, UBSan and leak detection and runs those tests
# under them. SANITIZERS=all adds the same under ThreadSanitizer (about ten minutes more
# on 2 cores, which the CI budget does not hold), SANITIZERS=thread only that one,
# SANITIZERS=0 none.
# SANITIZE_SCOPE=e2e limits a sanitizer run to those tests, SANITIZE_SCOPE=all (the
# default when SANITIZE is given) builds and runs everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
e2e_folders=(client localcommon protofiles)
args=()
case "${SANITIZE:-}" in
  "") export BUILD_DIR=${BUILD_DIR:-$root/build} ;;
  thread) export BUILD_DIR=${BUILD_DIR:-$root/build-tsan}; args+=(-DSANITIZE=thread) ;;
  *) export BUILD_DIR=${BUILD_DIR:-$root/build-asan}; args+=(-DSANITIZE=$SANITIZE) ;;
esac
labels=()
if [ -n "${SANITIZE:-}" ] && [ "${SANITIZE_SCOPE:-all}" = e2e ]; then
  targets="client devgate devrelay"
  for folder in "${e2e_folders[@]}"; do
    for src in "$root/tests/$folder"/*_test.cpp; do targets+=" $(basename "$src" .cpp)"; done
  done
  export BUILD_TARGETS=$targets
  labels=(-L "^($(IFS='|'; echo "${e2e_folders[*]}"))\$")
fi
"$root/scripts/build.sh" "${args[@]}"
cd "$BUILD_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
ctest --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 "${labels[@]}"
if [ -z "${SANITIZE:-}" ]; then
  if [ "${FUZZ_SMOKE:-1}" != 0 ]; then "$root/scripts/fuzz.sh" --smoke; fi
  case "${SANITIZERS:-address}" in
    0) sanitizers=() ;;
    all | 1) sanitizers=(address,undefined thread) ;;
    thread) sanitizers=(thread) ;;
    *) sanitizers=(address,undefined) ;;
  esac
  for sanitizer in "${sanitizers[@]}"; do
    env -u BUILD_DIR -u BUILD_TARGETS SANITIZE=$sanitizer SANITIZE_SCOPE=${SANITIZE_SCOPE:-e2e} \
      "$root/scripts/test.sh"
  done
fi
