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

# A crash report names functions and lines only with llvm's symbolizer (the llvm-14 package).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | sort -V | tail -1 || true)
fi
if [ -n "$ASAN_SYMBOLIZER_PATH" ]; then
  export ASAN_SYMBOLIZER_PATH UBSAN_SYMBOLIZER_PATH="$ASAN_SYMBOLIZER_PATH"
else
  unset ASAN_SYMBOLIZER_PATH
  echo "fuzz: llvm-symbolizer is not installed: a crash report would show bare addresses" >&2
fi

# The settings store syncs to disk whenever a save prompt's answer changes the remembered folder: a memory
# file system keeps that cheap.
shm="$build"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=/dev/shm; fi
tmp=$(mktemp -d "$shm/tarnwick-fuzz.XXXXXX")
mkdir -p "$build/corpus-work" "$build/artifacts"
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" "$build/reception_fuzzer" \
  -max_total_time="$seconds" -max_len=40000 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$@" \
  "$build/corpus-work" "$root/fuzz/corpus"
