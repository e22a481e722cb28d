#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds inside a private network namespace, builds
# and runs the tests that run threads with ThreadSanitizer, then replays the committed fuzzing corpus and
# fuzzes for a bounded time. Any failure or sanitizer report fails the run, and the last line says which
# step (and which tests) failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS
current="starting"
failed_tests=""
step() {
  current=$*
  echo "== $* ($((SECONDS - start)) s)"
}
finish() {
  local code=$?
  if [ "$code" != 0 ]; then
    echo "test: FAILED at step \"$current\" (exit $code, after $((SECONDS - start)) s)${failed_tests:+; failed tests: $failed_tests}" >&2
  fi
}
trap finish EXIT

# Runs ctest on one build folder; on failure remembers the names of the tests that failed.
run_ctest() { # BUILD_DIR [ctest options...]
  local dir=$1 code=0
  shift
  scripts/private-net.sh ctest --test-dir "$dir" -j2 --output-on-failure "$@" || code=$?
  # ctest shows the output of failed tests only: a skipped one's line saying why (its room on the disk) is
  # shown here.
  grep -h '^SKIP: ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | sed 's/^/test: /' || true
  if [ "$code" != 0 ] && [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    failed_tests="$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | paste -sd' ') in $dir"
  fi
  return "$code"
}

# A sanitizer's reports folder that is not empty fails the step: its reports are printed and named among the
# failed tests.
check_reports() { # FOLDER NAME
  local folder=$1 name=$2
  if compgen -G "$folder/*" > /dev/null; then
    echo "test: $name reports:" >&2
    cat "$folder"/* >&2
    failed_tests="${failed_tests:+$failed_tests, }$name reports in $folder"
    status=1
  fi
}

# Every test runs in the private namespaces: a machine that cannot make them is told so before minutes go on
# installing and building, in one line that says what is missing.
if ! why=$(scripts/private-net.sh --check 2>&1); then
  trap - EXIT
  echo "test: $why" >&2
  exit 1
fi

step "installing what is missing"
scripts/install-deps.sh test

# Sanitizer reports name functions and lines through llvm's symbolizer.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | sort -V | tail -1 || true)
if [ -n "$ASAN_SYMBOLIZER_PATH" ]; then
  export ASAN_SYMBOLIZER_PATH UBSAN_SYMBOLIZER_PATH="$ASAN_SYMBOLIZER_PATH"
fi

step "checking the format"
# Git refuses a checkout owned by another user (a clone of one's own run with sudo); listing its files is
# safe. Without git metadata (an unpacked archive), the sources are found by name.
if ! files=$(git -c safe.directory='*' ls-files '*.cpp' '*.h' 2> /dev/null); then
  files=$(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
# shellcheck disable=SC2086 # one file name a word
if ! clang-format --dry-run --Werror $files; then
  echo "test: the files above are not formatted; run: clang-format -i \$(git ls-files '*.cpp' '*.h')" >&2
  exit 1
fi

step "building (plain)"
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building (sanitizers)"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON

step "running the tests (plain)"
run_ctest build/test

step "running the tests (sanitizers)"
reports="$root/build/asan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports of every process, bus-activated servers included, land in one folder that must stay empty.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
# Tests labelled "slow" (gigabytes through the real server) are left out here: the sanitizers make every
# byte's copying many times slower, and what those tests check (counts past 2 and 4 GiB, the file intact) the
# plain build has checked.
run_ctest build/asan --timeout 900 -LE slow || status=$?
check_reports "$reports" sanitizer
[ "$status" = 0 ] || exit "$status"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# The tests that run the download's writer thread (every download has one) beside the window's, directly or
# through the server: only these are built, so that the step costs minutes, not a third build of everything.
tsan_tests=(tst_filewriter tst_reception tst_request tst_proxy tst_property tst_faults tst_commands
  tst_getfile tst_desktopmessages tst_downloadwindow tst_windows tst_meter tst_segments tst_tlsreception
  tst_retry tst_verification)
step "building (ThreadSanitizer: ${tsan_tests[*]})"
mkdir -p build
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TSAN=ON > build/tsan.configure.log 2>&1 ||
  { cat build/tsan.configure.log; exit 1; }
cmake --build build/tsan -j"$(nproc)" --target "${tsan_tests[@]}"

step "running the tests that run threads (ThreadSanitizer)"
reports="$root/build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports land in one folder that must stay empty; a report also makes the test exit non-zero. tst_faults runs
# mount through QProcess (a fork and an exec) while the writer's thread lives, which ThreadSanitizer would
# otherwise end the test for. The longest history keeps the earlier access's stack of a report, which the
# suppressions are matched against.
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:log_path=$reports/tsan:second_deadlock_stack=1:die_after_fork=0:history_size=7"
status=0
run_ctest build/tsan --timeout 900 -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$" || status=$?
check_reports "$reports" ThreadSanitizer
[ "$status" = 0 ] || exit "$status"
unset TSAN_OPTIONS

step "fuzzing the reception for a bounded time"
fuzz/run.sh "${TARNWICK_FUZZ_SECONDS:-60}"
step "replaying the committed fuzzing corpus"
run_ctest "${TARNWICK_FUZZ_BUILD:-$root/build-fuzz}" -R reception_fuzzer_corpus
step "all tests passed"
