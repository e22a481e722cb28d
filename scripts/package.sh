#!/usr/bin/env bash
# Builds the Debian package of the project into dist/ (dist/tarnwickext_VERSION_ARCH.deb) and checks it
# with lintian. As root it first installs what is missing from Debian's archive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/package
dist=$root/dist

bash "$root/scripts/install-deps.sh" package

# Debian's build flags (hardening among them); CMake reads CXXFLAGS and LDFLAGS, not CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"

rm -rf "$build"
echo "package: building in $build"
bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
(cd "$build" && cpack -B "$build/cpack" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }

mkdir -p "$dist"
debs=("$build"/cpack/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "package: cpack made no single .deb" >&2; exit 1; }
deb=$dist/$(basename "${debs[0]}")
cp "${debs[0]}" "$deb"

echo "package: $deb"
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb"
echo "package: lintian"
# lintian says so when it runs as root; that is how this script is meant to run.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "package: lintian reports no error and no warning. Install it with: apt-get install $deb"
