#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for a fixed time from its seed corpus: scripts/fuzz.sh [seconds per target, default 20] [target...].
# New inputs go to a work corpus under the build folder (the seeds in the repository stay as they
# are); a crash leaves its input in build/fuzz/artifacts/ and fails the run. Prints each target's
# executions per second.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
shift || true
out="${ORVI_BUILD_ROOT:-$here/build}/fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_FUZZ=ON \
  -DORVI_SANITIZE=address,undefined -DORVI_BUILD_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"
mkdir -p "$out/artifacts"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$here/tests/fuzz/ubsan.supp
status=0
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  work="$out/corpus/$name"
  mkdir -p "$work"
  log="$out/$t.log"
  if "$out/tests/fuzz/$t" "$work" "$here/tests/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=60 \
      -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(awk -v r="${runs:-0}" -v s="${took:-$seconds}" 'BEGIN { if (s < 1) s = 1; printf "%d", r / s }')
  printf '%-22s %-7s %10s runs %8s exec/s\n' "$t" "$result" "${runs:-0}" "$rate"
done
exit $status
