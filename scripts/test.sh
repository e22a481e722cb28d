#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds inside a private network namespace, then
# the fuzzer for a bounded time. Any failure or sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }

step "installing what is missing"
scripts/install-deps.sh

step "checking the format"
files=$(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "test: the files above are not formatted; run: clang-format -i \$(git ls-files '*.cpp' '*.h')" >&2
  exit 1
fi

mkdir -p build
step "building (plain)"
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building (sanitizers)"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON

step "running the tests (plain)"
scripts/private-net.sh ctest --test-dir build/test -j2 --output-on-failure

step "running the tests (sanitizers)"
reports="$root/build/asan-reports"
rm -rf "$reports"; mkdir -p "$reports"
# Reports of every process, bus-activated servers included, land in one folder that must stay empty.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
scripts/private-net.sh ctest --test-dir build/asan -j2 --output-on-failure --timeout 900 || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "test: sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
[ "$status" = 0 ] || exit "$status"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

if [ -x fuzz/run.sh ]; then
  step "fuzzing the reception for a bounded time"
  fuzz/run.sh "${TARNWICK_FUZZ_SECONDS:-60}"
fi
step "all tests passed"
