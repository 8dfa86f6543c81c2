#!/usr/bin/env bash
# Builds and runs the upload benchmark: a 256 MiB file uploaded to a loopback s3rver as an S3
# multipart upload with 8 parallel parts through orvi, against curl sending it as one PUT.
#   bench/upload/run.sh [--size-mib N] [--parallel N] [--rounds N]
# BUILD_DIR (default <repo>/build-bench) is configured as a Release build when it has no cache yet.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
command -v curl >/dev/null || { echo "run.sh: curl is needed" >&2; exit 1; }
[ -d "$repo/tests/support/s3/node_modules/s3rver" ] || { echo "run.sh: s3rver is missing; run scripts/setup.sh" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=ON -DORVI_TEST_HOOKS=ON >/dev/null
fi
cmake --build "$build" --target bench_upload -j "${JOBS:-8}" >/dev/null
exec "$build/bench/upload/bench_upload" "$@"
