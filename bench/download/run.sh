#!/usr/bin/env bash
# One command: builds the download benchmark (Release), serves a 1 GiB file with nginx on loopback
# (one port with a per-connection rate cap, one without), and measures side by side in one run:
#   throttled:   orvi (16 workers) vs aria2c -x16 -s16, axel -n 16 and curl (wall time)
#   unthrottled: orvi vs curl (throughput, CPU seconds per GiB, peak resident memory)
#   rate:        orvi held to 4 MiB/s, measured over 10 s after a 2 s start
#   cache:       a 256 MiB file, unthrottled and with the cap: first download with the response cache
#                off, first with it on (a fresh orviDB.sqlite), second with it on; medians of 3
# Every download's SHA-256 is checked. Usage: bench/download/run.sh [build-dir] [cap] [cache|nocache]
# (cap: nginx limit_rate per connection, default 16m; "cache" as third argument runs only that part,
# "nocache" everything but that part)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${TMPDIR:-/tmp}/orvi-bench-download}"
cap="${2:-16m}"
only="${3:-}"
size=1073741824
if [ "$only" = cache ]; then size=268435456; fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" --target bench_download -j8 >/dev/null
bench="$build/bench/download/bench_download"

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www" "$work/tmp" "$work/out"
echo "generating a $((size / 1048576)) MiB file"
head -c "$size" /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"
want="$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fast_port="$(free_port)"
slow_port="$(free_port)"
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$fast_port; root $work/www; }
  server { listen 127.0.0.1:$slow_port; root $work/www; limit_rate $cap; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$fast_port/file.bin" && curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$slow_port/file.bin" && break
  sleep 0.05
done
fast="http://127.0.0.1:$fast_port/file.bin"
slow="http://127.0.0.1:$slow_port/file.bin"

# Runs a command; prints "wall user sys maxrss_kib" of it (children included).
cat > "$work/measure.py" <<'PY'
import os, resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
wall = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
if p.returncode != 0:
    sys.stderr.write(p.stderr.decode(errors="replace"))
    sys.exit(p.returncode)
sys.stdout.write("%.3f %.3f %.3f %d %s\n" % (wall, u.ru_utime, u.ru_stime, u.ru_maxrss, p.stdout.decode().strip()))
PY
measure() { python3 "$work/measure.py" "$@"; }
check() {  # file label
  got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$got" != "$want" ]; then echo "SHA-256 mismatch for $2" >&2; exit 1; fi
  rm -f "$1"
}
declare -A wall cpu rss outs
run() {  # label file command...
  local label="$1" file="$2"; shift 2
  rm -f "$file" "$file.st"
  read -r w u s m rest < <(measure "$@")
  outs[$label]="$rest"
  check "$file" "$label"
  wall[$label]="$w"; cpu[$label]="$(python3 -c "print('%.3f' % ($u + $s))")"; rss[$label]="$m"
  printf '  %-22s wall %8.2f s  cpu %7.2f s  peak RSS %7.1f MiB\n' "$label" "$w" "${cpu[$label]}" "$(python3 -c "print($m/1024)")"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

cache_section() {  # label base-url
  local label="$1" base="$2" big="$work/www/file.bin" name=file.bin
  if [ "$size" -ne 268435456 ]; then
    big="$work/www/cache.bin"; name=cache.bin
    if [ ! -f "$big" ]; then head -c 268435456 /dev/urandom > "$big"; chmod 644 "$big"; fi
  fi
  local url="$base/$name" saved="$want"
  want="$(sha256sum "$big" | cut -d' ' -f1)"
  echo "cache, $label: 256 MiB, 16 workers, 2 MiB chunks (medians of 3)"
  local i
  for i in 1 2 3; do
    run "off-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16
    rm -rf "$work/cache"; mkdir -p "$work/cache"
    run "first-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16 --cache-folder "$work/cache"
    run "second-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16 --cache-folder "$work/cache"
  done
  median() { python3 -c "import sys; v=sorted(map(float, sys.argv[1:])); print('%.3f' % v[len(v)//2])" "$@"; }
  local k
  dl() { sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' <<<"${outs[$1]}"; }
  declare -A down
  for k in off first second; do
    wall[$k]="$(median "${wall[$k-1]}" "${wall[$k-2]}" "${wall[$k-3]}")"
    cpu[$k]="$(median "${cpu[$k-1]}" "${cpu[$k-2]}" "${cpu[$k-3]}")"
    down[$k]="$(median "$(dl "$k-1")" "$(dl "$k-2")" "$(dl "$k-3")")"
  done
  echo "  median download (start to completion callback): off ${down[off]} s, first with cache ${down[first]} s," \
    "second with cache ${down[second]} s; cost on a first download $(ratio "${down[first]}" "${down[off]}") (goal <= 1.10)"
  echo "  median wall of the process: off ${wall[off]} s, first with cache ${wall[first]} s, second with cache ${wall[second]} s"
  echo "  median CPU:  off ${cpu[off]} s, first with cache ${cpu[first]} s, second with cache ${cpu[second]} s"
  echo "  cost of the cache on a first download: wall $(ratio "${wall[first]}" "${wall[off]}") (goal <= 1.10)," \
    "CPU $(ratio "${cpu[first]}" "${cpu[off]}")"
  echo "  second/first with cache: wall $(ratio "${wall[second]}" "${wall[first]}"), CPU $(ratio "${cpu[second]}" "${cpu[first]}")"
  echo "  cache file: $(du -m "$work/cache/orviDB.sqlite" | cut -f1) MiB"
  want="$saved"
}
caches() {
  cache_section unthrottled "http://127.0.0.1:$fast_port"
  cache_section "nginx limit_rate $cap per connection" "http://127.0.0.1:$slow_port"
}
if [ "$only" = cache ]; then caches; exit 0; fi

echo "throttled: nginx limit_rate $cap per connection"
run orvi-16 "$work/out/o.bin" "$bench" "$slow" "$work/out/o.bin" --workers 16
run orvi-16-chunk48M "$work/out/o.bin" "$bench" "$slow" "$work/out/o.bin" --workers 16 --chunk-size 50331648
run aria2c-x16-s16 "$work/out/a.bin" aria2c -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false -q -d "$work/out" -o a.bin "$slow"
run axel-n16 "$work/out/x.bin" axel -q -n 16 -o "$work/out/x.bin" "$slow"
run curl "$work/out/c.bin" curl -s -o "$work/out/c.bin" "$slow"
echo "  orvi/aria2c wall $(ratio "${wall[orvi-16]}" "${wall[aria2c-x16-s16]}") (goal <= 1)," \
  "orvi/axel $(ratio "${wall[orvi-16]}" "${wall[axel-n16]}") (goal <= 1)," \
  "curl/orvi $(ratio "${wall[curl]}" "${wall[orvi-16]}") (goal >= 10)"
echo "  with 48 MiB chunks: orvi/aria2c $(ratio "${wall[orvi-16-chunk48M]}" "${wall[aria2c-x16-s16]}")," \
  "orvi/axel $(ratio "${wall[orvi-16-chunk48M]}" "${wall[axel-n16]}")," \
  "curl/orvi $(ratio "${wall[curl]}" "${wall[orvi-16-chunk48M]}")"

echo "unthrottled"
run orvi-fast "$work/out/o.bin" "$bench" "$fast" "$work/out/o.bin" --workers 16
run curl-fast "$work/out/c.bin" curl -s -o "$work/out/c.bin" "$fast"
echo "  throughput orvi/curl $(ratio "${wall[curl-fast]}" "${wall[orvi-fast]}") (goal >= 0.8)," \
  "CPU s/GiB orvi ${cpu[orvi-fast]} curl ${cpu[curl-fast]} ratio $(ratio "${cpu[orvi-fast]}" "${cpu[curl-fast]}") (goal <= 1.5)," \
  "orvi peak RSS $(python3 -c "print('%.1f' % (${rss[orvi-fast]}/1024))") MiB (goal < 64)"

echo "rate: 4 MiB/s target, window 2 s to 12 s"
rm -f "$work/out/r.bin"
"$bench" "$fast" "$work/out/r.bin" --workers 16 --rate 4096 --window 2 12 --stop-after 12.5 | sed 's/^/  /'
echo "  (goal: held_ratio within 0.95..1.05; held_* counts bytes written into the file, read_* the bytes"
echo "   moved through the rate-limited reads, which reach the file in 1 MiB blocks per request)"

[ "$only" = nocache ] || caches
