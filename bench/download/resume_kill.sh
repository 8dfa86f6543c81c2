#!/usr/bin/env bash
# Kills a download with SIGKILL at random moments and resumes it each time, then checks that the
# file is byte-exact. The example host downloads a file of SIZE MiB from nginx on loopback
# (throttled per connection so that a run lasts long enough to be killed) to FILE._ovtmp with
# its resume database in a data folder of its own; each next run continues where the killed one
# stopped. Prints, per resume, the bytes nginx sent again (already sent in an earlier run) and the
# time from the start of the run to the end of its HEAD, then the totals.
# nginx lets each request send its first second's worth at once, so the rate per connection is
# kept well below the chunk size: a chunk then takes a few seconds and a kill finds chunks in flight.
#   bench/download/resume_kill.sh [kills] [size-in-MiB] [rate-per-connection] [chunk-MiB] [workers]
#   (defaults: 20 1024 2m 8 4; each run is killed 2 to 8 s after its start)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
kills="${1:-20}"
size_mib="${2:-1024}"
rate="${3:-2m}"
chunk_mib="${4:-8}"
workers="${5:-4}"
build="${ORVI_BUILD:-$here/build/bench}"
if [ ! -x "$build/examples/orvi_cli" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF >/dev/null
  cmake --build "$build" --target orvi_cli -j"$(nproc)"
fi
cli="$build/examples/orvi_cli"
for tool in nginx sqlite3 python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvi-resume.XXXXXX)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/data"
chmod 755 "$work" "$work/www"
echo "generating a ${size_mib} MiB file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/data.bin"
chmod 644 "$work/www/data.bin"
want=$(sha256sum "$work/www/data.bin" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  log_format ranges '\$msec \$request_method "\$http_range" \$status \$body_bytes_sent';
  access_log $work/logs/access.log ranges;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate $rate;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 1 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/data.bin" -r 0-0 && break
  sleep 0.1
done
: > "$work/logs/access.log"

url="http://127.0.0.1:$port/data.bin"
out="$work/out.bin"
args=(get --quiet --chunked --workers "$workers" --chunk-size "$((chunk_mib * 1048576))" --data-folder "$work/data" "$url" "$out")
rows() { sqlite3 -cmd ".timeout 5000" "$work/data/sqliteResumeTransfer.db" "SELECT count(*) FROM DownloadChunkStatus" 2>/dev/null || echo "?"; }
echo "killing $kills times: $workers connections at $rate each, chunks of $chunk_mib MiB"

starts=()
for i in $(seq 1 "$kills"); do
  starts+=("$(date +%s.%N)")
  "$cli" "${args[@]}" 2>>"$work/host.log" & pid=$!
  sleep "$(python3 -c "import random; print(random.uniform(2, 8))")"
  if ! kill -9 "$pid" 2>/dev/null; then echo "run $i ended before its kill: use a larger file or a lower rate" >&2; fi
  wait "$pid" 2>/dev/null || true
  printf 'kill %2d: %4s chunks kept\n' "$i" "$(rows)"
done
starts+=("$(date +%s.%N)")
"$cli" "${args[@]}" 2>>"$work/host.log"
got=$(sha256sum "$out" | cut -d' ' -f1)
left=$(rows)

# Per run: the HEAD's end (nginx logs a request when it ends) and the bytes of every range.
python3 - "$work/logs/access.log" "$size_mib" "${starts[@]}" <<'PY'
import sys
log, size = sys.argv[1], int(sys.argv[2]) * 1048576
starts = [float(s) for s in sys.argv[3:]]
runs = [[] for _ in starts]
for line in open(log):
    parts = line.split()
    t = float(parts[0])
    run = max(i for i, s in enumerate(starts) if s <= t + 0.001) if t + 0.001 >= starts[0] else 0
    runs[run].append((t, parts[1], parts[2].strip('"'), int(parts[4])))
seen = []  # (first, last) byte ranges already sent whole
def overlap(a, b):
    return sum(max(0, min(b, y) - max(a, x) + 1) for x, y in seen)
again_total, resume_times = 0, []
for i, reqs in enumerate(runs):
    again, head_at = 0, None
    for t, method, rng, sent in reqs:
        if method == 'HEAD' and head_at is None:
            head_at = t
        if method == 'GET' and rng.startswith('bytes='):
            a = int(rng[6:].split('-')[0])
            b = a + sent - 1
            if sent > 0:
                again += overlap(a, b)
                seen.append((a, b))
    if i > 0:
        again_total += again
        if head_at is not None:
            resume_times.append(head_at - starts[i])
        print('resume %2d: %10d bytes fetched again, HEAD done %.3f s after start' %
              (i, again, (head_at - starts[i]) if head_at else float('nan')))
n = len(runs) - 1
print('resumes: %d; bytes fetched again: %d in total, %.1f MiB per resume on average; '
      'time to resume (start to HEAD done): mean %.3f s, max %.3f s' %
      (n, again_total, again_total / max(n, 1) / 1048576.0,
       sum(resume_times) / max(len(resume_times), 1), max(resume_times or [0])))
PY
echo "rows left: $left"
if [ "$want" != "$got" ] || [ "$left" != 0 ]; then
  echo "FAILED: SHA-256 $got, want $want" >&2
  exit 1
fi
echo "SHA-256 matches after $kills kills: $got"
