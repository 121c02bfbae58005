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
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
# tinyproxy comes as a system service; the tests run their own instances on ports of
# their own, so keep the package from starting one meanwhile.
guard=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' > "$guard"
  chmod 755 "$guard"
  trap 'rm -f "$guard"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ -n "$guard" ]; then
  rm -f "$guard"
  trap - EXIT
fi
