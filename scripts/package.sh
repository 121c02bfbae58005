#!/usr/bin/env bash
# Builds the Debian package with debhelper (debian/): dpkg-buildpackage -us -uc -b on
# a copy of the source tree in build-release/ (or $BUILD_DIR), since it writes beside
# the tree it builds and leaves its build files in it. The package lands as
# build-release/client_<version>_<arch>.deb; install it with
#   apt install ./build-release/client_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
"$root/scripts/deps.sh"

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$build/deb
src=$work/client-$version
rm -rf "$work"
mkdir -p "$src"
# The files of the tree as git sees them (tracked, or new and not ignored), so that
# uncommitted changes are packaged and build trees are not.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
fi
# ccache, where installed, keeps a second build in the same place quick. Paths stay
# absolute: rewriting them (CCACHE_BASEDIR) would defeat -fmacro-prefix-map and put
# "../../" into the log lines' source positions.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  unset CCACHE_BASEDIR
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
   dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log" >&2; echo "dpkg-buildpackage failed: $work/build.log" >&2; exit 1; }
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
cp "$work/client_${version}_${arch}.deb" "$build/"
ls -l "$build/client_${version}_${arch}.deb"
