#!/usr/bin/env bash
# Benchmark of the download server against curl: builds the product (Release) and bench's own tools, then
# runs everything inside a private network namespace and prints the figures. Nothing here is a test.
#   bench/run.sh [--source DIR] [--build DIR] [bench.py's options: --pairs N, --parts LIST, ...]
# --source DIR (or TARNWICK_BENCH_SOURCE): the product checkout to build and measure, this one by default;
# another checkout (e.g. `git worktree add /var/tmp/tarnwick-before COMMIT`) measures an older product with
# this script and these tools. --build DIR (or TARNWICK_BENCH_BUILD): its build folder, DIR/build-bench by
# default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source=${TARNWICK_BENCH_SOURCE:-$root}
build=${TARNWICK_BENCH_BUILD:-}
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --source) source=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
source=$(cd "$source" && pwd)
build=${build:-$source/build-bench}
tools=$root/build-bench-tools

# As root, what the benchmark needs and is missing comes from Debian's archive first; anyone else runs with
# what is there (perf, for one, only a profile needs).
[ "$(id -u)" != 0 ] || bash "$root/scripts/install-deps.sh" bench

# Quiet while it works; what a failing step printed (a compiler's errors) is shown.
quiet() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-bench-build.XXXXXX")
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "bench: failed: $*" >&2
    return 1
  fi
  rm -f "$log"
}
quiet cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
quiet cmake --build "$build" --target TarnwickExt tarnwick-get
quiet cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$tools"

product=$(git -C "$source" log -1 --format='%h %s' 2>/dev/null | cut -c1-100 || echo "$source")
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  product="$product (with uncommitted changes)"
fi

# The system's Python: it carries the D-Bus bindings the benchmark's holding client uses.
exec "$root/scripts/private-net.sh" /usr/bin/python3 "$root/bench/bench.py" --build "$build" --tools "$tools" \
  --product "$product" "${args[@]}"
