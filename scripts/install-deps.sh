#!/usr/bin/env bash
# Installs from Debian's archive whatever the build, the tests and the main job need and is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libdbus-1-dev libfontconfig-dev libssl-dev
  dbus dbus-x11 xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core openbox
  qt6-wayland weston  # the window under a Wayland compositor (headless in the tests)
  iproute2 util-linux mount procps psmisc curl python3 python3-dbus libglib2.0-bin nginx-light openssl ca-certificates attr
  tinyproxy dante-server  # the HTTP and SOCKS 5 proxies of the proxy test
  at-spi2-core python3-gi gir1.2-atspi-2.0
  clang libclang-rt-14-dev clang-format llvm-14 git
  dpkg-dev file lintian desktop-file-utils
  linux-perf  # the benchmark's profiles
  aria2  # the benchmark's several-connection baseline (aria2c)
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
log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-apt.XXXXXX.log")
trap '[ "$added_policy" = 1 ] && rm -f "$policy"; true' EXIT

# apt's own lines (what it fetches, unpacks and sets up) go to the terminal as they come, prefixed, and to
# the log; -q leaves out only the progress bars, which would flood a log.
apt_step() {
  echo "install-deps: apt-get $*"
  apt-get -q -o Dpkg::Use-Pty=0 "$@" 2>&1 | tee -a "$log" | sed -u 's/^/  apt: /'
}

# A fresh machine has empty package lists, and an old one may have lists that name files the archive no
# longer has: the lists are always brought up to date first. A list that could not be fetched is an error
# (apt-get update alone only warns), and one retry covers a passing network failure.
update() { apt_step update --error-on=any || { sleep 5; apt_step update --error-on=any; }; }
if ! { update && apt_step install -y --no-install-recommends "${missing[@]}"; }; then
  echo "install-deps: apt-get failed (see above); its whole output is in $log" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: installed ${#missing[@]} packages"
