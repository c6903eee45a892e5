#!/usr/bin/env bash
# Cold downloads beside quick requests: GET / latency (wrk, its 99th percentile) while 8 clients
# download files of COLD_MB MB (default 100) whose pages are dropped from the page cache before
# every download (posix_fadvise DONTNEED on those files alone, which disturbs nobody else), against
# the same GET / with nothing else going on. A server whose I/O threads wait for the disk shows
# it here: every connection on a thread waits while that thread reads.
#
#   bench/download_cold.sh [path/to/tidefold]   (default build/tidefold; BENCH_SECONDS=10)
#
# A fast disk (or one the host caches) hides the waits; DISK_MBPS=N (default 40, 0 for none)
# makes the disk slow for the service alone, with a blkio cgroup of its own that reads at most N
# MB/s from the device holding the files (cgroup v1 blkio, as root), removed at the end.
# Everything runs in a private mount and network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${BENCH_SECONDS:-10}
mb=${COLD_MB:-100}
clients=8
mbps=${DISK_MBPS:-40}

tf_enter "$@"
cd "$root"
tmp=$TF_TMP
chmod 755 "$tmp" "$TF_ROOT" "$TF_ROOT/mnt" "$TF_ROOT/mnt/home"

home=$TF_ROOT/mnt/home/u1
mkdir -p "$home"
chmod 755 "$home"
head -c "$((mb * 1048576))" /dev/urandom >"$home/cold0.bin"
for ((i = 1; i < clients; i++)); do cp "$home/cold0.bin" "$home/cold$i.bin"; done
sync

tf_start service
svc=$TF_PID
tf_wait_port "$svc"

throttled="not throttled"
if [ "$mbps" != 0 ]; then
  cg=/sys/fs/cgroup/blkio/tidefold-bench-$$
  dev=$(python3 -c 'import os, sys; d = os.stat(sys.argv[1]).st_dev; print(f"{os.major(d)}:{os.minor(d)}")' "$home/cold0.bin")
  if mkdir "$cg" 2>/dev/null; then
    trap 'tf_cleanup; rmdir "$cg" 2>/dev/null || true' EXIT
    if echo "$dev $((mbps * 1048576))" >"$cg/blkio.throttle.read_bps_device" 2>/dev/null &&
      echo "$svc" >"$cg/cgroup.procs"; then
      throttled="disk reads of the service throttled to $mbps MB/s"
    fi
  fi
fi

drop() {
  python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)' "$@"
}

p99() {
  wrk -t2 -c8 -d"${secs}s" --latency http://127.0.0.1:8080/ |
    awk '$1 == "99%" { print $2 } /^Requests\/sec:/ { rps = $2 } END { print rps }' | paste -sd' '
}

idle=$(p99)

# Each client downloads its file again and again, from a dropped cache each time, until told to
# stop (or after a bounded number of rounds).
stop=$tmp/stop
loops=()
t0=$(date +%s.%N)
for ((i = 0; i < clients; i++)); do
  (
    for ((round = 0; round < 1000; round++)); do
      [ -e "$stop" ] && break
      drop "$home/cold$i.bin"
      curl -s -o /dev/null -w '%{size_download}\n' -H 'X-QZ-User-ID: u1' \
        "http://127.0.0.1:8080/api/download?file=cold$i.bin&snapshot=Current+%28Now%29" \
        >>"$tmp/bytes$i"
    done
  ) &
  loops+=($!)
  TF_PIDS+=($!)
done
sleep 1
busy=$(p99)
touch "$stop"
for p in "${loops[@]}"; do wait "$p" || true; done
t1=$(date +%s.%N)
total=$(cat "$tmp"/bytes* | awk '{ s += $1 } END { print s + 0 }')

echo
echo "GET / with wrk -t2 -c8, ${secs}s; $clients clients downloading cold ${mb} MB files; $throttled"
printf '%-32s %12s %12s\n' "" "p99" "GET / rps"
read -r idle_p99 idle_rps <<<"$idle"
read -r busy_p99 busy_rps <<<"$busy"
# wrk reports a percentile of nothing as 0: no request was answered at all.
[ "${busy_rps%%.*}" = 0 ] && busy_p99="none in ${secs}s"
printf '%-32s %12s %12s\n' "idle" "$idle_p99" "$idle_rps"
printf '%-32s %12s %12s\n' "during cold downloads" "$busy_p99" "$busy_rps"
awk -v b="$total" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "cold download throughput, all clients: %.0f MB/s\n", b / 1048576 / (t1 - t0) }'
kill -0 "$svc" || { echo "the service died" >&2; exit 1; }
