#!/usr/bin/env bash
# Builds the Debian package: a Release build of the client in build-release/ (or
# $BUILD_DIR), then cpack -G DEB, which strips the program and writes
# build-release/client_<version>_<arch>.deb. Install it with
#   sudo apt install ./build-release/client_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build-release}
# A release is compiled afresh: ccache's rewriting of absolute paths (CCACHE_BASEDIR)
# would defeat -fmacro-prefix-map and put "../../" into the log lines' source positions.
export CCACHE_DISABLE=1
# Only the program is built; the install step does not ask for everything else.
BUILD_TYPE=Release BUILD_TARGETS=client "$root/scripts/build.sh" \
  -DCLIENT_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cd "$BUILD_DIR"
cpack -G DEB
ls -l "$BUILD_DIR"/client_*.deb
