#!/usr/bin/env bash
# The main job, end to end: sets up the machine, builds liborvi.so and the example host,
# serves a generated file with nginx on loopback, downloads it in parallel chunks through
# the library, checks its SHA-256, and stops nginx again.
#   scripts/demo.sh [size-in-MiB]   (default 256)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-256}"
bash "$here/scripts/setup.sh"
build="$here/build/demo"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" --target orvi_cli -j"$(nproc)"

work="$(mktemp -d /tmp/orvi-demo.XXXXXX)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs"
# nginx's workers drop to an unprivileged user when started as root: they must be able to read.
chmod 755 "$work" "$work/www"
echo "generating a ${size_mib} MiB file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/data.bin"
chmod 644 "$work/www/data.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/data.bin" -r 0-0 && break
  sleep 0.1
done

url="http://127.0.0.1:$port/data.bin"
echo "downloading $url with orvi_cli (16 workers, chunked)"
"$build/examples/orvi_cli" get --chunked --workers 16 "$url" "$work/out.bin"
want=$(sha256sum "$work/www/data.bin" | cut -d' ' -f1)
got=$(sha256sum "$work/out.bin" | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "SHA-256 mismatch: $got != $want" >&2
  exit 1
fi
echo "SHA-256 matches: $got"
