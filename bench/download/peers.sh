#!/usr/bin/env bash
# Side-by-side runs of orvi against its peers on loopback nginx, each figure a ratio against the peer from the
# same run (medians of RUNS runs, default 3):
#   file:   1 GiB to a file, unthrottled: orvi (16 workers) against curl (wall time, CPU seconds, peak RSS)
#   resume: the file run with the resume database on (tryResumableTransfer, a "._ovtmp" path): every chunk is
#           synced and recorded (wall time, CPU seconds, peak RSS against curl)
#   cap:    1 GiB through nginx's stream proxy with proxy_download_rate (a true per-connection cap) at 32m and
#           6m: orvi (16 workers; keep-alive on, and off as the configuration's default has it) against axel -n 16
#           and aria2c -x16 -s16 (wall time, runs started at evenly spaced points of the second; and a sampled
#           run per tool that shows where the time goes)
#   memory: 1 GiB to memory through the C interface (a body callback that only counts) against
#           curl -o /dev/null (wall time, CPU seconds, peak resident memory)
#   cache:  the file run with the response cache on (limit 2 GiB, so the whole file fits), unthrottled and at the
#           32m cap: the first download into an empty cache and the second from it, against the cache off
#           (wall time, CPU seconds, peak RSS)
#   many:   N 4 KiB files queued at once on one engine (16 active), each to its own file, against
#           curl --parallel --parallel-max 16 (wall time, CPU, peak RSS), N = 1000, 10000 and 100000
#           (MANY="1000 10000" for a shorter run)
# LOAD=N starts N busy loops beside every run (stopped afterwards), for the figures of a busy machine.
# Writes the figures to OUT/peers.txt and a chart per scenario (gnuplot, PNG) to OUT.
# Usage: bench/download/peers.sh [build-dir] [out-dir] [sections...]
#        (sections: file resume memory many cap cache; default all)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${TMPDIR:-/tmp}/orvi-bench-download}"
out="${2:-$build/charts}"
shift $(( $# < 2 ? $# : 2 ))
sections="${*:-file resume memory many cap cache}"
runs="${RUNS:-3}"
size=1073741824
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" --target bench_download -j4 >/dev/null
bench="$build/bench/download/bench_download"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
: > "$out/peers.txt"
say() { echo "$*" | tee -a "$out/peers.txt"; }

work="$(mktemp -d)"
nginx_pid=""
load_pids=()
cleanup() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/tmp" "$work/out"
head -c "$size" /dev/urandom > "$work/www/file.bin"
head -c 4096 /dev/urandom > "$work/www/small.bin"
chmod 644 "$work/www/"*
want="$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fast_port="$(free_port)"; cap32_port="$(free_port)"; cap6_port="$(free_port)"
cat > "$work/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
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
}
stream {
  server { listen 127.0.0.1:$cap32_port; proxy_pass 127.0.0.1:$fast_port; proxy_download_rate 32m; }
  server { listen 127.0.0.1:$cap6_port; proxy_pass 127.0.0.1:$fast_port; proxy_download_rate 6m; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for port in "$fast_port" "$cap32_port" "$cap6_port"; do
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/file.bin" && break
    sleep 0.05
  done
done

# Runs a command; prints "wall cpu maxrss_kib rest-of-stdout" (children included; wall without the idle_s the
# command reports).
cat > "$work/measure.py" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
wall = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
if p.returncode != 0:
    sys.stderr.write(p.stderr.decode(errors="replace"))
    sys.exit(p.returncode)
out = p.stdout.decode().strip().replace("\n", " ")
# Time the program spent only waiting to read its memory afterwards (idle_s=) is not the download's.
for word in out.split():
    if word.startswith("idle_s="):
        wall -= float(word[len("idle_s="):])
sys.stdout.write("%.3f %.3f %d %s\n" % (wall, u.ru_utime + u.ru_stime, u.ru_maxrss, out))
PY
# Samples a command's TCP connections to PORT every 50 ms (ss) and prints where its time went:
# "first F alone A full U tail T conns C busy B": seconds to the first byte, with fewer than N-1
# connections moving after it (the first request alone), with at least N-1 moving, after the last such
# sample to the last byte; connections seen; mean connections moving between first and last byte.
cat > "$work/timeline.py" <<'PY2'
import re, subprocess, sys, time
port, n, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
prev, seen, rows = {}, set(), []
while p.poll() is None:
    t = time.monotonic() - t0
    text = subprocess.run(["ss", "-tinH", "state", "established", "dport", "= :" + port],
                          capture_output=True, text=True).stdout
    now, key = {}, None
    for line in text.splitlines():
        m = re.search(r":(\d+)\s+\S+:" + port + r"\b", line)
        if m:
            key = m.group(1); now[key] = 0; continue
        m = re.search(r"bytes_received:(\d+)", line)
        if m and key: now[key] = int(m.group(1))
    seen.update(now)
    rows.append((t, sum(1 for k, v in now.items() if v > prev.get(k, 0))))
    prev = now
    time.sleep(0.05)
moving = [r for r in rows if r[1] > 0]
if p.returncode != 0 or not moving:
    sys.exit(1)
first, last = moving[0][0], moving[-1][0]
full = [r[0] for r in rows if r[1] >= n - 1]
f0, f1 = (full[0], full[-1]) if full else (last, last)
busy = [r[1] for r in rows if first <= r[0] <= last]
print("first %.2f alone %.2f full %.2f tail %.2f conns %d busy %.1f" % (
    first, f0 - first, f1 - f0, last - f1, len(seen), sum(busy) / len(busy)))
PY2
declare -A wall cpu rss outs
median() { python3 -c "import sys; v=sorted(map(float, sys.argv[1:])); print('%.3f' % v[len(v)//2])" "$@"; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
mib() { python3 -c "print('%.1f' % ($1 / 1024))"; }
check() {  # file label
  got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$got" != "$want" ]; then echo "SHA-256 mismatch for $2" >&2; exit 1; fi
  rm -f "$1"
}
# run LABEL FILE-or-- COMMAND...: RUNS runs; keeps the medians in wall/cpu/rss[LABEL].
run() {
  local label="$1" file="$2"; shift 2
  local ws=() cs=() ms=() i w c m rest
  for i in $(seq 1 "$runs"); do
    [ "$file" = -- ] || rm -f "$file" "$file.st"
    read -r w c m rest < <(python3 "$work/measure.py" "$@")
    [ "$file" = -- ] || check "$file" "$label"
    ws+=("$w"); cs+=("$c"); ms+=("$m"); outs[$label]="$rest"
  done
  wall[$label]="$(median "${ws[@]}")"; cpu[$label]="$(median "${cs[@]}")"; rss[$label]="$(median "${ms[@]}")"
  say "$(printf '  %-22s wall %8.3f s  cpu %7.3f s  peak RSS %7.1f MiB   (runs: wall %s)' "$label" "${wall[$label]}" \
    "${cpu[$label]}" "$(mib "${rss[$label]}")" "${ws[*]}")"
}
# chart NAME TITLE YLABEL then lines "label value" on stdin: a bar chart OUT/NAME.png with a line at 1.
chart() {
  command -v gnuplot >/dev/null 2>&1 || return 0
  cat > "$work/$1.dat"
  gnuplot <<GP
set terminal pngcairo size 900,420
set output "$out/$1.png"
set title "$2"
set ylabel "$3"
set style fill solid 0.6
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set xtics noenhanced
unset key
plot "$work/$1.dat" using 0:2:xtic(1) with boxes, 1 with lines dt 2 lc rgb "black", \
     "$work/$1.dat" using 0:2:(sprintf("%.2f",\$2)) with labels offset 0,0.7
GP
}

# LOAD=N: N busy loops for the whole run (they are not children of the measured commands, so their CPU is
# not counted); stopped by the clean-up.
load_pids=()
for _ in $(seq 1 "${LOAD:-0}"); do
  python3 -c 'while True: pass' &
  load_pids+=("$!")
done
say "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg); medians of $runs runs; ${LOAD:-0} busy loops beside every run"
for section in $sections; do
  case "$section" in
  cap)
    # nginx's limiter grants each connection its bytes per whole second of the wall clock, so a run's wall
    # time moves by up to a second with the point of the second at which it starts. Every tool is started
    # at the same evenly spaced points (CAP_PHASES of them, default 4), in turn, so that the mean over
    # those runs is the expectation over that phase and the tools see the same load.
    phases="${CAP_PHASES:-4}"
    cap_tools="orvi orvi-ka-off axel aria2c"
    cap_cmd() {  # tool url file: the command line
      case "$1" in
      orvi) echo "$bench $2 $3 --workers 16" ;;
      orvi-ka-off) echo "$bench $2 $3 --workers 16 --no-keep-alive" ;;
      axel) echo "axel -q -n 16 -o $3 $2" ;;
      aria2c) echo "aria2c -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false" \
        "-q -d $(dirname "$3") -o $(basename "$3") $2" ;;
      esac
    }
    sleep_to_phase() { python3 -c "import time; f = ($1 + 0.5) / $phases; time.sleep((f - time.time() % 1) % 1)"; }
    mean() { python3 -c "import sys; v=list(map(float, sys.argv[1:])); print('%.3f' % (sum(v) / len(v)))" "$@"; }
    declare -A capmean
    for c in 32 6; do
      port="cap${c}_port"; url="http://127.0.0.1:${!port}/file.bin"
      say "per-connection cap ${c}m (nginx stream proxy_download_rate), 1 GiB, $phases runs per tool at evenly spaced" \
        "points of the second; floor without the limiter's first-second grant $(python3 -c "print('%.2f' % (1024 / (16 * $c)))") s"
      declare -A capws=() capcs=()
      for k in $(seq 0 $((phases - 1))); do
        for tool in $cap_tools; do
          f="$work/out/$tool.bin"; rm -f "$f" "$f.st"
          sleep_to_phase "$k"
          # shellcheck disable=SC2046
          read -r w cs _ <<<"$(python3 "$work/measure.py" $(cap_cmd "$tool" "$url" "$f"))"
          check "$f" "$tool-$c"
          capws[$tool]="${capws[$tool]:-} $w"; capcs[$tool]="${capcs[$tool]:-} $cs"
        done
      done
      for tool in $cap_tools; do
        # shellcheck disable=SC2086
        wall[$tool-$c]="$(median ${capws[$tool]})"; capmean[$tool-$c]="$(mean ${capws[$tool]})"
        # shellcheck disable=SC2086
        cpu[$tool-$c]="$(median ${capcs[$tool]})"
        say "$(printf '  %-18s wall median %7.3f s  mean %7.3f s  CPU median %6.2f s   (runs:%s)' "$tool-$c" \
          "${wall[$tool-$c]}" "${capmean[$tool-$c]}" "${cpu[$tool-$c]}" "${capws[$tool]}")"
      done
      say "  orvi/axel wall $(ratio "${wall[orvi-$c]}" "${wall[axel-$c]}") (mean $(ratio "${capmean[orvi-$c]}" "${capmean[axel-$c]}"))," \
        "orvi/aria2c $(ratio "${wall[orvi-$c]}" "${wall[aria2c-$c]}") (mean $(ratio "${capmean[orvi-$c]}" "${capmean[aria2c-$c]}"))" \
        "(goal <= 1); keep-alive off (the configuration's default): orvi/axel $(ratio "${wall[orvi-ka-off-$c]}" "${wall[axel-$c]}")," \
        "orvi/aria2c $(ratio "${wall[orvi-ka-off-$c]}" "${wall[aria2c-$c]}")"
      say "  CPU orvi/axel $(ratio "${cpu[orvi-$c]}" "${cpu[axel-$c]}"), orvi/aria2c $(ratio "${cpu[orvi-$c]}" "${cpu[aria2c-$c]}")"
      # Where the time goes: one more run per tool with its connections sampled every 50 ms.
      if command -v ss >/dev/null 2>&1; then
        for tool in $cap_tools; do
          f="$work/out/$tool.bin"; rm -f "$f" "$f.st"
          sleep_to_phase 0
          # shellcheck disable=SC2046
          say "$(printf '  timeline %-12s ' "$tool")$(python3 "$work/timeline.py" "${!port}" 16 $(cap_cmd "$tool" "$url" "$f") || echo failed)"
          check "$f" "$tool-$c"
        done
      fi
    done
    printf '%s %s\n' "axel-32m" "$(ratio "${wall[orvi-32]}" "${wall[axel-32]}")" \
      "aria2c-32m" "$(ratio "${wall[orvi-32]}" "${wall[aria2c-32]}")" \
      "axel-6m" "$(ratio "${wall[orvi-6]}" "${wall[axel-6]}")" \
      "aria2c-6m" "$(ratio "${wall[orvi-6]}" "${wall[aria2c-6]}")" \
      "axel-6m-ka-off" "$(ratio "${wall[orvi-ka-off-6]}" "${wall[axel-6]}")" |
      chart cap "Per-connection cap, 1 GiB, 16 connections: orvi wall time / peer's (medians)" "ratio (<= 1 is the goal)"
    ;;
  cache)
    for where in fast cap32; do
      port="${where}_port"; url="http://127.0.0.1:${!port}/file.bin"
      say "response cache on ($where), 1 GiB to a file, 16 workers: first download into an empty cache, second from it," \
        "against the cache off"
      cs=(); cache_runs="$runs"; runs=1  # each run() below is one download: the first needs an empty cache
      for i in $(seq 1 "$cache_runs"); do
        run "off-$where-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16
        rm -rf "$work/cache"; mkdir -p "$work/cache"
        run "first-$where-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16 \
          --cache-folder "$work/cache" --cache-max-mib 2048
        run "second-$where-$i" "$work/out/o.bin" "$bench" "$url" "$work/out/o.bin" --workers 16 \
          --cache-folder "$work/cache" --cache-max-mib 2048
        cs+=("$(du -m "$work/cache/orviDB.sqlite" | cut -f1)")
      done
      runs="$cache_runs"
      for k in off first second; do
        ws=(); ps=(); ms=()
        for i in $(seq 1 "$runs"); do
          ws+=("${wall[$k-$where-$i]}"); ps+=("${cpu[$k-$where-$i]}"); ms+=("${rss[$k-$where-$i]}")
        done
        wall[$k-$where]="$(median "${ws[@]}")"; cpu[$k-$where]="$(median "${ps[@]}")"; rss[$k-$where]="$(median "${ms[@]}")"
      done
      goal=4; [ "$where" = fast ] || goal=1.15
      say "  first/off wall $(ratio "${wall[first-$where]}" "${wall[off-$where]}") (goal <= $goal)," \
        "second/first wall $(ratio "${wall[second-$where]}" "${wall[first-$where]}") (goal <= 0.3);" \
        "peak RSS first $(mib "${rss[first-$where]}") MiB, second $(mib "${rss[second-$where]}") MiB (goal <= 48)," \
        "off $(mib "${rss[off-$where]}") MiB; CPU off ${cpu[off-$where]} s, first ${cpu[first-$where]} s," \
        "second ${cpu[second-$where]} s; cache file ${cs[*]} MiB"
    done
    printf '%s %s\n' "first/off" "$(ratio "${wall[first-fast]}" "${wall[off-fast]}")" \
      "second/first" "$(ratio "${wall[second-fast]}" "${wall[first-fast]}")" \
      "first/off-32m" "$(ratio "${wall[first-cap32]}" "${wall[off-cap32]}")" \
      "second/first-32m" "$(ratio "${wall[second-cap32]}" "${wall[first-cap32]}")" \
      "RSS/48MiB" "$(python3 -c "print('%.2f' % (max(${rss[first-fast]}, ${rss[second-fast]}) / 49152))")" |
      chart cache "Response cache on, 1 GiB: wall time ratios and peak RSS against the 48 MiB goal" "ratio"
    ;;
  file)
    say "to a file, unthrottled, 1 GiB: orvi 16 workers, 2 MiB chunks vs curl -o FILE"
    run orvi-file "$work/out/o.bin" "$bench" "http://127.0.0.1:$fast_port/file.bin" "$work/out/o.bin" --workers 16
    run curl-file "$work/out/c.bin" curl -s -o "$work/out/c.bin" "http://127.0.0.1:$fast_port/file.bin"
    say "  CPU orvi/curl $(ratio "${cpu[orvi-file]}" "${cpu[curl-file]}") (goal <= 1.15)," \
      "throughput orvi/curl $(ratio "${wall[curl-file]}" "${wall[orvi-file]}")," \
      "peak RSS orvi $(mib "${rss[orvi-file]}") MiB (goal <= 32), curl $(mib "${rss[curl-file]}") MiB"
    printf '%s %s\n' "CPU" "$(ratio "${cpu[orvi-file]}" "${cpu[curl-file]}")" \
      "wall" "$(ratio "${wall[orvi-file]}" "${wall[curl-file]}")" \
      "peak-RSS" "$(ratio "${rss[orvi-file]}" "${rss[curl-file]}")" |
      chart file "1 GiB to a file: orvi / curl" "ratio"
    ;;
  resume)
    say "to a file with the resume database on, 1 GiB: orvi 16 workers, 2 MiB chunks, every chunk synced and recorded"
    mkdir -p "$work/resume"
    run orvi-resume "$work/out/r.bin._ovtmp" "$bench" "http://127.0.0.1:$fast_port/file.bin" "$work/out/r.bin._ovtmp" \
      --workers 16 --resume "$work/resume"
    [ -n "${wall[curl-file]:-}" ] ||
      run curl-file "$work/out/c.bin" curl -s -o "$work/out/c.bin" "http://127.0.0.1:$fast_port/file.bin"
    say "  peak RSS orvi $(mib "${rss[orvi-resume]}") MiB (goal <= 40), wall orvi/curl" \
      "$(ratio "${wall[orvi-resume]}" "${wall[curl-file]}"), CPU orvi/curl $(ratio "${cpu[orvi-resume]}" "${cpu[curl-file]}")"
    printf '%s %s\n' "CPU" "$(ratio "${cpu[orvi-resume]}" "${cpu[curl-file]}")" \
      "wall" "$(ratio "${wall[orvi-resume]}" "${wall[curl-file]}")" \
      "peak-RSS/40MiB" "$(python3 -c "print('%.2f' % (${rss[orvi-resume]} / 40960))")" |
      chart resume "1 GiB to a file, resume database on: orvi / curl (RSS against the 40 MiB goal)" "ratio"
    ;;
  memory)
    say "to memory, unthrottled, 1 GiB: orvi body callback that only counts vs curl -o /dev/null"
    run orvi-mem -- "$bench" "http://127.0.0.1:$fast_port/file.bin" /dev/null --workers 16 --memory
    got="$(sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p' <<<"${outs[orvi-mem]}")"
    if [ "$got" != "$size" ]; then echo "orvi delivered $got bytes to memory, not $size" >&2; exit 1; fi
    run curl-null -- curl -s -o /dev/null "http://127.0.0.1:$fast_port/file.bin"
    say "  CPU orvi/curl $(ratio "${cpu[orvi-mem]}" "${cpu[curl-null]}") (goal <= 1.1)," \
      "throughput orvi/curl $(ratio "${wall[curl-null]}" "${wall[orvi-mem]}") (goal >= 1)," \
      "peak RSS orvi $(mib "${rss[orvi-mem]}") MiB, curl $(mib "${rss[curl-null]}") MiB"
    printf '%s %s\n' "CPU" "$(ratio "${cpu[orvi-mem]}" "${cpu[curl-null]}")" \
      "wall" "$(ratio "${wall[orvi-mem]}" "${wall[curl-null]}")" \
      "peak-RSS" "$(ratio "${rss[orvi-mem]}" "${rss[curl-null]}")" |
      chart memory "1 GiB to memory: orvi / curl -o /dev/null" "ratio"
    ;;
  many)
    : > "$work/many.in"
    declare -A inuse settled
    many_ns="${MANY:-1000 10000 100000}"
    for n in $many_ns; do
      say "many small transfers: $n x 4 KiB queued at once, 16 active"
      rm -rf "$work/out/m"; mkdir -p "$work/out/m"
      run "orvi-$n" -- "$bench" "http://127.0.0.1:$fast_port/small.bin" "$work/out/m/o" --workers 16 --many "$n"
      cmp -s "$work/out/m/o.$((n - 1))" "$work/www/small.bin" || { echo "orvi: file $((n - 1)) differs" >&2; exit 1; }
      rm -rf "$work/out/m"; mkdir -p "$work/out/m"
      python3 -c "
import sys
for i in range($n): print('url = \"http://127.0.0.1:$fast_port/small.bin?%d\"\noutput = \"$work/out/m/c.%d\"' % (i, i))
" > "$work/curl.cfg"
      run "curl-par-$n" -- curl -s --parallel --parallel-max 16 -K "$work/curl.cfg"
      cmp -s "$work/out/m/c.$((n - 1))" "$work/www/small.bin" || { echo "curl: file $((n - 1)) differs" >&2; exit 1; }
      before="$(sed -n 's/.*rss_before_kib=\([0-9]*\).*/\1/p' <<<"${outs[orvi-$n]}")"
      after="$(sed -n 's/.*rss_after_kib=\([0-9]*\).*/\1/p' <<<"${outs[orvi-$n]}")"
      trimmed="$(sed -n 's/.*rss_trimmed_kib=\([0-9]*\).*/\1/p' <<<"${outs[orvi-$n]}")"
      inuse[$n]="$trimmed"; settled[$n]="$after"
      say "  wall orvi/curl $(ratio "${wall[orvi-$n]}" "${wall[curl-par-$n]}") (goal <= 1)," \
        "CPU orvi/curl $(ratio "${cpu[orvi-$n]}" "${cpu[curl-par-$n]}"), orvi $(python3 -c "print('%.3f' % (${wall[orvi-$n]} * 1000 / $n))") ms" \
        "per transfer, resident growth once all finished and settled $(python3 -c "print('%.2f' % (($after - $before) / $n))") KiB per transfer" \
        "(goal well under 1), $(python3 -c "print('%.2f' % (($trimmed - $before) / $n))") KiB still in use after malloc_trim"
      printf '%s %s\n' "wall-$n" "$(ratio "${wall[orvi-$n]}" "${wall[curl-par-$n]}")" \
        "CPU-$n" "$(ratio "${cpu[orvi-$n]}" "${cpu[curl-par-$n]}")" >> "$work/many.in"
    done
    read -r -a ns <<<"$many_ns"
    for ((k = 1; k < ${#ns[@]}; ++k)); do
      a="${ns[0]}"; b="${ns[$k]}"
      say "  from $a to $b transfers, per added transfer: resident growth once settled" \
        "$(python3 -c "print('%.3f' % ((${settled[$b]} - ${settled[$a]}) / ($b - $a)))") KiB (goal well under 1)," \
        "still in use after malloc_trim $(python3 -c "print('%.3f' % ((${inuse[$b]} - ${inuse[$a]}) / ($b - $a)))") KiB;" \
        "orvi cost per transfer $b/$a: $(python3 -c "print('%.2f' % ((${wall[orvi-$b]} / $b) / (${wall[orvi-$a]} / $a)))") (goal: flat, about 1)"
    done
    chart many "4 KiB transfers, 16 active: orvi / curl --parallel" "ratio (<= 1 is the goal)" < "$work/many.in"
    ;;
  *) echo "unknown section $section" >&2; exit 2 ;;
  esac
done
