#!/usr/bin/env bash
# The tunnel road matrix in full: every allowed combination of its axes (1768 rows,
# about an hour and a quarter, one row after the other), where CI runs the pairwise
# set (tests/client, TunnelRoads). Builds what it needs into build/ (or $BUILD_DIR) first; extra
# arguments go to the test program (--gtest_filter='*tls_resumed*' for a slice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
BUILD_TARGETS="client devgate devrelay tunnel_roads_test" "$root/scripts/build.sh"
ROADS=full "$BUILD_DIR/bin/tunnel_roads_test" "$@"
