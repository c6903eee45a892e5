#!/usr/bin/env bash
# Memory of large history replies: a file with 100 versions of about 1 MiB each, every line
# changed from one version to the next (a rewritten log), so each diff is about 2 MiB and the
# reply about 200 MB. Measures the service's peak RSS (VmHWM) and wall time for one request and
# for four at once, and the reply's hash; with a second binary (say, a build from before the reply
# was streamed), the same for it, so hashes and figures can be compared.
#
#   bench/history_memory.sh [tidefold binary] [baseline binary]
#
# Runs inside a private mount and network namespace; the tree (about 100 MB) lives in a temp dir.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BASELINE_BIN=${2:+$(realpath "$2")}
export BASELINE_BIN
tf_enter "$@"

python3 - "$TF_ROOT" <<'PY'
import os, sys
root = sys.argv[1]
line = "%06d version %03d of a log line that is rewritten every time, padded out....\n"
for v in range(1, 101):
    d = f"{root}/data/snapshot/u1.{v:03d}/home"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/log.txt", "w") as f:
        f.write("".join(line % (i, v) for i in range(13000)))
    os.utime(f"{d}/log.txt", (1600000000 + v, 1600000000 + v))
os.makedirs(f"{root}/mnt/home/u1", exist_ok=True)
PY

url='http://127.0.0.1:8080/api/history?file=log.txt'
measure() {  # measure LABEL BINARY CLIENTS
  TIDEFOLD_BIN=$2 tf_start "$1"
  local pid=$TF_PID i start end
  tf_wait_port "$pid"
  start=$(date +%s.%N)
  for ((i = 0; i < $3; i++)); do
    curl -sS -H 'X-QZ-User-ID: u1' "$url" | sha256sum >"$TF_TMP/$1.$i.sha" &
  done
  wait $(jobs -p | tail -n "$3")
  end=$(date +%s.%N)
  local hwm
  hwm=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  printf '%-9s clients %d: peak RSS %7s MB, wall %6.2f s, reply %s\n' "$1" "$3" "$hwm" \
    "$(echo "$end - $start" | bc)" "$(cut -c1-16 "$TF_TMP/$1.0.sha")"
  [ "$(sort -u "$TF_TMP"/"$1".*.sha | wc -l)" = 1 ] || echo "  replies differ between clients!"
}

measure service "$TIDEFOLD_BIN" 1
measure service4 "$TIDEFOLD_BIN" 4
if [ -n "${BASELINE_BIN:-}" ]; then
  measure baseline "$BASELINE_BIN" 1
  measure baseline4 "$BASELINE_BIN" 4
fi
