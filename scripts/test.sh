#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test three times: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build that runs
# the concurrency suites, then runs each fuzz target for a short fixed time (clang, ASan + UBSan).
# Any failing test, sanitizer report or fuzzer crash fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
out="${ORVI_BUILD_ROOT:-$here/build}"

build() {
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs" "$@")
}

stage="${1:-all}"

if [ "$stage" = all ] || [ "$stage" = normal ]; then
  echo "== normal build"
  build "$out/normal"
  run_ctest "$out/normal"
fi

if [ "$stage" = all ] || [ "$stage" = asan ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  build "$out/asan" -DORVI_SANITIZE=address,undefined
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$out/asan"
fi

if [ "$stage" = all ] || [ "$stage" = tsan ]; then
  echo "== ThreadSanitizer build (concurrency suites)"
  build "$out/tsan" -DORVI_SANITIZE=thread
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
  # The callback dispatcher first: every other suite makes its callbacks through it.
  run_ctest "$out/tsan" -L concurrency -R '^CallbackHandler'
  run_ctest "$out/tsan" -L concurrency -E '^CallbackHandler'
  unset TSAN_OPTIONS
fi
if [ "$stage" = all ] || [ "$stage" = fuzz ]; then
  echo "== fuzz targets (${ORVI_FUZZ_SECONDS:-20} s each)"
  bash scripts/fuzz.sh "${ORVI_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
