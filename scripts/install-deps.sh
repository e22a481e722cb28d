#!/usr/bin/env bash
# Installs from Debian's archive what the named sets need and is missing:
#   install-deps.sh [SET...]           installs them
#   install-deps.sh --list [SET...]    only prints their packages, one a line
#   build        compiling the server and the client
#   run          the main job on the user's display (scripts/run.sh): its bus, its sample server, the display
#                check, Qt's Wayland platform plugin
#   run-private  the main job without a display: its private world (network namespace, Xvfb with a window
#                manager, the prompt answered by xdotool, the screenshot)
#   package      the Debian package and lintian's verdict on it (scripts/package.sh)
#   test         everything the test command runs (scripts/test.sh): the tests' peers, proxies, compositor,
#                accessibility bus, the sanitizers' and the fuzzer's clang, the format check, the package
#   bench        the benchmark (bench/run.sh): its peers, curl and aria2c to compare with, perf
# A set brings the sets it names with @. Without a set, every set is installed.
set -euo pipefail

declare -A sets=(
  [build]="cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libdbus-1-dev libfontconfig-dev libssl-dev"
  [run]="@build dbus libglib2.0-bin python3 x11-utils qt6-wayland"
  [run-private]="@run dbus-x11 xvfb openbox xdotool imagemagick fonts-dejavu-core iproute2 util-linux mount"
  [package]="@build dpkg-dev file lintian desktop-file-utils"
  # weston: the window under a Wayland compositor (headless); tinyproxy, dante-server: the HTTP and SOCKS 5
  # proxies of the proxy test.
  [test]="@run-private @package xauth weston procps psmisc curl python3-dbus nginx-light openssl
    ca-certificates attr tinyproxy dante-server at-spi2-core python3-gi gir1.2-atspi-2.0
    clang libclang-rt-14-dev clang-format llvm-14 git"
  # libx11-dev: bench's X event watcher; linux-perf: the profiles; aria2: the several-connection baseline.
  [bench]="@run-private python3-dbus nginx-light openssl ca-certificates curl aria2 libx11-dev linux-perf git"
)

list=0
[ "${1:-}" != --list ] || { list=1; shift; }
[ $# -gt 0 ] || set -- "${!sets[@]}"
declare -A wanted=() seen=()
packages=()
add_set() {
  local name=$1 item
  [ -n "${sets[$name]+set}" ] || { echo "install-deps: no set '$name' (sets: ${!sets[*]})" >&2; exit 2; }
  [ -z "${seen[$name]:-}" ] || return 0
  seen[$name]=1
  for item in ${sets[$name]}; do
    if [ "${item:0:1}" = @ ]; then
      add_set "${item:1}"
    elif [ -z "${wanted[$item]:-}" ]; then
      wanted[$item]=1
      packages+=("$item")
    fi
  done
}
for name in "$@"; do add_set "$name"; done
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
