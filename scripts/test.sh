#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a normal build (the end-to-end suites
# twice), an install with a Debian package and a consumer of it, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build that runs the concurrency suites, the
# Windows build (orvi.dll) with its tests under Wine (ORVI_WINDOWS=0 leaves it out of "all"), and
# each fuzz target for a short fixed time (clang, ASan + UBSan). Any failing test, sanitizer
# report or fuzzer crash fails the run. A full run removes each build folder once its stage has
# passed (together they need several GiB of disk); ORVI_KEEP_BUILDS=1 keeps them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
out="${ORVI_BUILD_ROOT:-$here/build}"

# Every stage that runs tests builds them with the test hooks (a plain configure has neither).
build() {
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_BUILD_TESTS=ON -DORVI_TEST_HOOKS=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs" "$@")
}

stage="${1:-all}"

# A full disk shows up as odd test failures (no temporary folder, objects missing): say what there is.
df -h "$(dirname "$out")" /tmp 2>/dev/null | sed 's/^/disk: /' || true

prune() {
  if [ "$stage" = all ] && [ "${ORVI_KEEP_BUILDS:-0}" != 1 ]; then
    rm -rf "$@"
  fi
}

if [ "$stage" = all ] || [ "$stage" = normal ]; then
  echo "== normal build"
  build "$out/normal"
  run_ctest "$out/normal"
  echo "== end-to-end suites, second run (timing faults show up on repeats; scripts/soak.sh runs more)"
  run_ctest "$out/normal" -L e2e
  prune "$out/normal"
fi

if [ "$stage" = all ] || [ "$stage" = consumer ]; then
  echo "== install, Debian package and a consumer of the installed library"
  bash "$here/scripts/consumer_check.sh" "$out/install"
  prune "$out/install"
fi

if [ "$stage" = all ] || [ "$stage" = asan ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  build "$out/asan" -DORVI_SANITIZE=address,undefined
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$out/asan"
  prune "$out/asan"
fi

if [ "$stage" = all ] || [ "$stage" = tsan ]; then
  echo "== ThreadSanitizer build (concurrency suites)"
  build "$out/tsan" -DORVI_SANITIZE=thread
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
  # The callback dispatcher first: every other suite makes its callbacks through it.
  run_ctest "$out/tsan" -L concurrency -R '^CallbackHandler'
  run_ctest "$out/tsan" -L concurrency -E '^CallbackHandler'
  unset TSAN_OPTIONS
  prune "$out/tsan"
fi
if { [ "$stage" = all ] && [ "${ORVI_WINDOWS:-1}" != 0 ]; } || [ "$stage" = windows ]; then
  echo "== Windows build (orvi.dll, mingw-w64) and its tests under Wine"
  build "$out/win32" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake"
  # A fresh Wine prefix per run, made quietly, removed afterwards.
  wine_root="$(mktemp -d)"
  export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all
  # The servers that the test programs start natively keep their folders here.
  # (readable by nginx's workers, which may run as another user).
  export ORVI_WINE_UNIX_TMP="$wine_root/unix"
  mkdir -p "$ORVI_WINE_UNIX_TMP"
  chmod 755 "$wine_root" "$ORVI_WINE_UNIX_TMP"
  wineboot -i >/dev/null 2>&1
  wine_status=0
  run_ctest "$out/win32" || wine_status=$?
  wineserver -k >/dev/null 2>&1 || true
  # Servers left behind by a test program that crashed (nginx; s3rver's process group).
  for pid_file in "$ORVI_WINE_UNIX_TMP"/*/nginx.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  for group_file in "$ORVI_WINE_UNIX_TMP"/*/s3.pgid; do
    [ -f "$group_file" ] && kill -KILL -- "-$(cat "$group_file")" 2>/dev/null || true
  done
  rm -rf "$wine_root"
  unset WINEPREFIX WINEDEBUG ORVI_WINE_UNIX_TMP
  [ "$wine_status" = 0 ] || exit "$wine_status"
  prune "$out/win32"
fi
if [ "$stage" = all ] || [ "$stage" = fuzz ]; then
  echo "== fuzz targets (${ORVI_FUZZ_SECONDS:-20} s each)"
  bash scripts/fuzz.sh "${ORVI_FUZZ_SECONDS:-20}"
  prune "$out/fuzz"
fi
echo "== all tests passed"
