#!/usr/bin/env bash
# Installs from Debian's archive whatever the build, the tests and the main job need and is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libdbus-1-dev libfontconfig-dev
  dbus dbus-x11 xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core openbox
  iproute2 util-linux mount procps psmisc curl python3 python3-dbus libglib2.0-bin nginx-light openssl ca-certificates
  at-spi2-core python3-gi gir1.2-atspi-2.0
  clang libclang-rt-14-dev clang-format llvm-14 git
  dpkg-dev file lintian
  linux-perf  # the benchmark's profiles
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages that bring a service (nginx) must not start it on the host: the tests start their own.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; added_policy=1
fi
trap '[ "$added_policy" = 1 ] && rm -f "$policy"' EXIT
log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-apt.XXXXXX.log")
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1; then
  tail -20 "$log" >&2
  echo "install-deps: apt-get failed; its whole output is in $log" >&2
  exit 1
fi
rm -f "$log"
