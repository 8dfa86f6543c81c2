#!/usr/bin/env bash
# Runs the end-to-end and concurrency suites N times (default 20) while every core is kept busy,
# then reports each test that failed and in how many runs. Run it before ending work that touches
# concurrency or timing. Exit status 1 when any test failed.
#
#   scripts/soak.sh [N]
#   ORVI_SOAK_BUILD  build folder (default build/normal; configured and built when missing)
#   ORVI_SOAK_LOAD   busy processes started beside the tests (default: one per core)
#   ORVI_SOAK_JOBS   tests run at once (default: one per core)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20}"
dir="${ORVI_SOAK_BUILD:-$here/build/normal}"
load="${ORVI_SOAK_LOAD:-$(nproc)}"
jobs="${ORVI_SOAK_JOBS:-$(nproc)}"
case "$runs$load$jobs" in *[!0-9]*) echo "soak: N, ORVI_SOAK_LOAD and ORVI_SOAK_JOBS are numbers" >&2; exit 2 ;; esac

if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_BUILD_TESTS=ON -DORVI_TEST_HOOKS=ON \
    >/dev/null
fi
logs="$dir/soak"
rm -rf "$logs"
mkdir -p "$logs"
if ! cmake --build "$dir" -j"$jobs" >"$logs/build.log" 2>&1; then
  echo "soak: the build failed (see $logs/build.log)" >&2
  tail -20 "$logs/build.log" >&2
  exit 2
fi

# The load: busy loops, ended (by their own ids) however the script ends.
burners=()
stop_load() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
}
trap stop_load EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  burners+=("$!")
done

declare -A failed=()
start=$(date +%s)
for ((run = 1; run <= runs; run++)); do
  log="$logs/run-$run.log"
  (cd "$dir" && ctest -L 'e2e|concurrency' -j"$jobs" --timeout 600 --output-on-failure) >"$log" 2>&1 || true
  # ctest lists each failure as "<number> - <name> (Failed|Timeout|...)" after "The following tests FAILED:".
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (.*)$/\1/p')
  count=0
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    failed["$name"]=$(( ${failed["$name"]:-0} + 1 ))
    count=$((count + 1))
  done <<<"$names"
  total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  if ! grep -q "tests failed out of" "$log"; then
    echo "run $run/$runs: ctest gave no summary (see $log)"
    failed["(no ctest summary)"]=$(( ${failed["(no ctest summary)"]:-0} + 1 ))
  else
    echo "run $run/$runs: $count of ${total:-?} tests failed"
  fi
done
stop_load
echo "== soak: $runs runs of the end-to-end and concurrency suites beside $load busy processes, $(( $(date +%s) - start )) s"
if [ "${#failed[@]}" -eq 0 ]; then
  echo "== no test failed"
  exit 0
fi
echo "== failed tests (runs failed of $runs); logs in $logs"
for name in "${!failed[@]}"; do echo "${failed[$name]} $name"; done | sort -rn
exit 1
