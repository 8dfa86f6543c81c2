#!/usr/bin/env bash
# One command: builds the benchmark (Release), serves a 1 GiB file with nginx on loopback from a temporary
# folder, and downloads it through the winhttp layer (32 KiB reads) and with curl; then uploads 512 MiB as one
# PUT through the layer (32 KiB writes) and with curl to a discarding loopback sink.
# Usage: bench/winhttp/run.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${TMPDIR:-/tmp}/orvi-bench-winhttp}"
runs="${2:-5}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_winhttp_download bench_winhttp_upload -j8 >/dev/null
work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers may run as another user
head -c 1073741824 /dev/urandom > "$work/file.bin"
chmod 644 "$work/file.bin"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/tmp"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
cat "$work/file.bin" > /dev/null  # into the page cache, so both clients read the same warm file
"$build/bench/winhttp/bench_winhttp_download" "http://127.0.0.1:$port/file.bin" "$runs"
"$build/bench/winhttp/bench_winhttp_upload" "$runs" 512
