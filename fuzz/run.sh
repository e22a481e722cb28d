#!/usr/bin/env bash
# Builds the reception fuzzer with clang and runs it for N seconds (default 60) over the committed corpus.
# New inputs go to the build folder, never into fuzz/corpus; a crash leaves its input in
# build-fuzz/artifacts/ and makes this script exit non-zero.
#   fuzz/run.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARNWICK_FUZZ_BUILD:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build"

# The engine's settings store syncs to disk after every save prompt: a memory file system keeps that cheap.
tmp="$build/tmp"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=/dev/shm/tarnwick-fuzz.$$; fi
mkdir -p "$build/corpus-work" "$build/artifacts" "$tmp"
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" "$build/reception_fuzzer" \
  -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$@" \
  "$build/corpus-work" "$root/fuzz/corpus"
