#!/usr/bin/env bash
# Benchmark of the download server against curl: builds the product (Release) and bench's own tools, then
# runs everything inside a private network namespace and prints the figures. Nothing here is a test.
#   bench/run.sh [--pairs N] [--big-pairs N] [--starts N] [--profile FILE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BENCH_BUILD:-$root/build-bench}
tools=$build/bench-tools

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
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
quiet cmake --build "$build"
quiet cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$tools"

# The system's Python: it carries the D-Bus bindings the benchmark's holding client uses.
exec "$root/scripts/private-net.sh" /usr/bin/python3 "$root/bench/bench.py" --build "$build" --tools "$tools" "$@"
