#!/usr/bin/env bash
# GET / latency while four slow history requests run on other connections, in two settings:
#   walk:  each history request walks the 1.5M-entry tree of bench/walk.sh (alice, 5 versions);
#   diffs: each history request assembles 200 distinct ~50 KB versions (200 diff processes).
# Baseline: the same GET / load with nothing else running.
#
#   bench/slow_history.sh [path/to/tidefold]   (default build/tidefold; BENCH_SECONDS=10)
#
# The walk tree comes from bench/walk.sh (OUT, default /tmp/tf-walk-bench); the setting is skipped
# when it is missing. Runs in a private mount and network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${BENCH_SECONDS:-10}
walkTree=${OUT:-/tmp/tf-walk-bench}/big

tf_enter "$@"

# wrk's latency line for GET / at 4 connections: "p50 p99 max".
latency() {
  wrk -t1 -c4 -d"${secs}s" --latency http://127.0.0.1:8080/ |
    awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Latency/ && !max {max=$4} END {print p50, p99, max}'
}

# Four clients that repeat one history request until the deadline; prints how many completed.
slowLoad() {
  local query=$1 deadline=$((SECONDS + secs + 2)) i
  for i in 1 2 3 4; do
    (
      n=0
      while [ $SECONDS -lt $deadline ]; do
        curl -s -o /dev/null --max-time 120 -H 'X-QZ-User-ID: alice' \
          "http://127.0.0.1:8080/api/history?$query" && n=$((n + 1))
      done
      echo "$n" >"$TF_TMP/slow.$i"
    ) &
    TF_PIDS+=("$!")
  done
}

run() {  # run NAME QUERY
  local name=$1 query=$2 t0 t1 single
  t0=$(date +%s%N)
  curl -s -o /dev/null -H 'X-QZ-User-ID: alice' "http://127.0.0.1:8080/api/history?$query"
  t1=$(date +%s%N)
  single=$(((t1 - t0) / 1000000))
  slowLoad "$query"
  sleep 1
  read -r p50 p99 max < <(latency)
  wait "${TF_PIDS[@]: -4}" 2>/dev/null || true
  local done=$(($(cat "$TF_TMP"/slow.* | paste -sd+)))
  printf '%-7s first request %6d ms; %3d completed during the run; GET / p50 %s p99 %s max %s\n' \
    "$name" "$single" "$done" "$p50" "$p99" "$max"
  rm -f "$TF_TMP"/slow.*
}

tf_start service
tf_wait_port "$TF_PID"
read -r p50 p99 max < <(latency)
printf '%-7s GET / p50 %s p99 %s max %s\n' "idle" "$p50" "$p99" "$max"

if [ -d "$walkTree/snap" ]; then
  mount --bind "$walkTree/snap" /pravik/run/data/snapshot
  mount --bind "$walkTree/mnt-alone" /pravik/run/mnt
  run walk "file=docs/report.txt"
  umount /pravik/run/mnt /pravik/run/data/snapshot
else
  echo "walk    skipped: no tree at $walkTree (run bench/walk.sh first)"
fi

# 200 versions of a 1000-line file, three lines changed per version, distinct mtimes.
python3 - "$TF_ROOT" <<'PY'
import os, sys
root = sys.argv[1]
lines = [f"line {i} " + "x" * 40 + "\n" for i in range(1000)]
for v in range(200):
    for k in range(3):
        lines[(v * 7 + k * 331) % 1000] = f"version {v} edit {k} " + "y" * 36 + "\n"
    d = os.path.join(root, "data/snapshot", f"alice.{v:03d}", "home", "docs")
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "big.txt")
    with open(p, "w") as f:
        f.writelines(lines)
    os.utime(p, (1700000000 + v * 60, 1700000000 + v * 60))
PY
run diffs "file=docs/big.txt"
