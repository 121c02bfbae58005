# Sourced by scripts/deps.sh and scripts/bench.sh: installs the Debian packages named
# that are not installed yet. Quiet when every one is there; without root it names
# the missing ones and fails.
#   install_missing_packages PACKAGE...
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  # Some come as system services (tinyproxy, nginx, haproxy); the tests and the
  # benchmark run their own instances on ports of their own, so keep the packages
  # from starting theirs meanwhile (and from taking port 80): policy-rc.d refuses
  # every service start while it is there. One the host already has stays as it is.
  local guard=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' > "$guard"
    chmod 755 "$guard"
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if [ -n "$guard" ]; then
    rm -f "$guard"
    trap - EXIT
  fi
  return $status
}
