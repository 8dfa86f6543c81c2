#!/usr/bin/env bash
# The main job, end to end: installs what it needs (scripts/setup.sh demo), builds liborvi.so and the example host,
# serves a generated file with nginx on loopback, downloads it in parallel chunks through
# the library, checks its SHA-256, and stops nginx again.
#   scripts/demo.sh [size-in-MiB]   (default 256)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-256}"
bash "$here/scripts/setup.sh" demo
build="$here/build/demo"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" --target orvi_cli -j"$(nproc)"

. "$here/scripts/nginx_lib.sh"
work="$(mktemp -d /tmp/orvi-demo.XXXXXX)"
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
# nginx's workers drop to an unprivileged user when started as root: they must be able to read.
chmod 755 "$work" "$work/www"
echo "generating a ${size_mib} MiB file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/data.bin"
chmod 644 "$work/www/data.bin"
nginx_start "$work"

url="http://127.0.0.1:$nginx_port/data.bin"
echo "downloading $url with orvi_cli (16 workers, chunked)"
"$build/examples/orvi_cli" get --chunked --workers 16 "$url" "$work/out.bin"
want=$(sha256sum "$work/www/data.bin" | cut -d' ' -f1)
got=$(sha256sum "$work/out.bin" | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "SHA-256 mismatch: $got != $want" >&2
  exit 1
fi
echo "SHA-256 matches: $got"
