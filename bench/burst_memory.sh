#!/usr/bin/env bash
# Memory after a burst of history requests: CLIENTS connections (default 200) repeat the history
# request of a 20-version file (a reply of about 170 KB) for BURST_SECONDS (default 10), on a tree
# that also holds a chain of DEPTH (default 300) nested directories in a departed user's snapshot
# (no live home, so every walk enters it). Prints the service's RSS at start-up, after the first
# request, its peak (VmHWM) and peak thread count during the burst, and RSS and threads at points
# after the burst.
#
#   bench/burst_memory.sh [path/to/tidefold]   (default build/tidefold)
#   env: CLIENTS, BURST_SECONDS, DEPTH (0: no chain), AFTER (seconds to watch, default 20),
#        TRICKLE (one client goes on with a request every that many seconds after the burst, so
#        the worker pool never empties), MALLOC_ARENA_MAX and the like pass through.
#
# Runs in a private mount and network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
clients=${CLIENTS:-200}
secs=${BURST_SECONDS:-10}
depth=${DEPTH:-300}
after=${AFTER:-20}

tf_enter "$@"
ulimit -n 8192

python3 - "$TF_ROOT" "$depth" <<'PY'
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
snap = f"{root}/data/snapshot"
# 20 versions of an 85-line file, every line changed each time: each diff is about 8.5 KB.
for v in range(1, 21):
    d = f"{snap}/u1.{v:02d}/home/docs"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/report.txt", "w") as f:
        f.write("".join(f"line {i:03d} of version {v:02d}, some words to fill it.\n" for i in range(85)))
    os.utime(f"{d}/report.txt", (1700000000 + v * 60,) * 2)
home = f"{root}/mnt/home/u1/docs"
os.makedirs(home, exist_ok=True)
with open(f"{d}/report.txt", "rb") as src, open(f"{home}/report.txt", "wb") as dst:
    dst.write(src.read())
os.utime(f"{home}/report.txt", (1700000000 + 20 * 60,) * 2)
# A departed user's deep home: nobody owns it, every walk enters it.
p = f"{snap}/gone.1/home"
for _ in range(depth):
    p += "/d"
os.makedirs(p, exist_ok=True)
PY

status() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

tf_start service
svc=$TF_PID
tf_wait_port "$svc"
sleep 0.5
start_kb=$(status "$svc" VmRSS)
echo "service pid $svc" >&2
url='http://127.0.0.1:8080/api/history?file=docs/report.txt'
bytes=$(curl -sS -H 'X-QZ-User-ID: u1' "$url" | tee "$TF_TMP/reply" | wc -c)
versions=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$TF_TMP/reply")
sleep 0.5
first_kb=$(status "$svc" VmRSS)

# Peak threads, sampled every 50 ms while the burst runs.
(
  peak=0
  while [ ! -e "$TF_TMP/burst.done" ]; do
    t=$(status "$svc" Threads)
    [ "${t:-0}" -gt "$peak" ] && peak=$t
    sleep 0.05
  done
  echo "$peak" >"$TF_TMP/threads.peak"
) &
sampler=$!
echo 'wrk.headers["X-QZ-User-ID"] = "u1"' >"$TF_TMP/user.lua"
wrk -t2 -c"$clients" -d"${secs}s" --timeout 30s -s "$TF_TMP/user.lua" "$url" >"$TF_TMP/wrk.out"
touch "$TF_TMP/burst.done"
wait "$sampler"
if [ -n "${TRICKLE:-}" ]; then
  (
    deadline=$((SECONDS + after))
    while [ $SECONDS -lt $deadline ]; do
      curl -s -o /dev/null --max-time 30 -H 'X-QZ-User-ID: u1' "$url" || true
      sleep "$TRICKLE"
    done
  ) &
  TF_PIDS+=("$!")
fi
end=$(date +%s.%N)
peak_kb=$(status "$svc" VmHWM)
reqs=$(awk '/requests in/ { print $1 }' "$TF_TMP/wrk.out")
bad=$(awk '/Non-2xx/ { print $NF } /Socket errors/ { print }' "$TF_TMP/wrk.out")

echo "reply: $bytes bytes, $versions versions; deep chain: $depth directories; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "burst: $clients clients for ${secs}s, $reqs requests${bad:+, problems: $bad}"
printf '%-28s %8s %8s\n' "" "RSS MB" threads
printf '%-28s %8s %8s\n' "start-up" "$(mb "$start_kb")" "-"
printf '%-28s %8s %8s\n' "idle after first request" "$(mb "$first_kb")" "-"
printf '%-28s %8s %8s\n' "peak during burst" "$(mb "$peak_kb")" "$(cat "$TF_TMP/threads.peak")"
# The service keeps working after the load ends: requests queued when the clients left still
# run (a closed connection looks half-closed until the reply is written). CPU shows when that
# work is over.
cpu() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
prev=$(cpu "$svc")
idle_at=
for ((t = 1; t <= after; t++)); do
  sleep "$(echo "$end + $t - $(date +%s.%N)" | bc | sed 's/^-.*/0/')"
  now=$(cpu "$svc")
  busy=$((now - prev))
  prev=$now
  [ -z "$idle_at" ] && [ "$busy" -eq 0 ] && idle_at=$t
  printf '%-28s %8s %8s %s\n' "${t}s after the burst" "$(mb "$(status "$svc" VmRSS)")" \
    "$(status "$svc" Threads)" "$([ "$busy" -gt 0 ] && echo "(busy: $busy ticks)")"
done
echo "work over ${idle_at:-more than $after} s after the load ended"
kill -0 "$svc" || { echo "the service died" >&2; exit 1; }
