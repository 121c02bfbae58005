#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent and
# quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev libboost-log-dev libboost-thread-dev libboost-filesystem-dev
  libboost-locale-dev libboost-date-time-dev libboost-system-dev
  libprotobuf-dev protobuf-compiler
  libssl-dev
  libgtest-dev
  curl python3 procps
  openssl  # the command, for scripts/demo.sh --tls
  nftables
  clang libclang-rt-dev
  # the package and its tests: debhelper and lintian, systemd-analyze (verify and the
  # security score) and systemd-sysusers, strace (the unit's system call filter),
  # the manual page
  dpkg-dev debhelper lintian file systemd strace man-db groff-base
  # real proxies for the dialer's tests, started by the tests themselves
  tinyproxy microsocks
  # promtool, for the shipped alert rules and their tests
  prometheus
)

. "$(dirname "$0")/apt_packages.sh"
install_missing_packages "${PACKAGES[@]}"
