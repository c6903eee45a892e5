#!/usr/bin/env bash
# Load and soak: CONNS (default 1000) keep-alive connections ask for the page, histories,
# downloads (ranges included) and restores for SECONDS (default 60) against the real binary on a
# tree of six users (bench/soak.py builds it), every reply's body checked. Two phases: without,
# then with slow clients beside the load (SLOW of each kind, default 20: request headers sent a
# byte a second; long history replies and downloads never read; a long history read a byte at a
# time), so the latency percentiles of the regular clients can be compared. The service's
# descriptors and threads are counted before, at the peak of each phase and after a settle time;
# at the end every restored live file must equal one of its snapshot copies.
#
#   bench/soak.sh [path/to/tidefold]   (default build/tidefold)
#   env: CONNS, SECONDS_EACH (default 60), SLOW, THINK (mean pause between a client's requests,
#        default 2 s), SETTLE (default 5 s), QUICK=1 (200 connections, 15 s phases)
#
# Runs in a private mount and network namespace; loopback only.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ -n "${QUICK:-}" ]; then
  : "${CONNS:=200}" "${SECONDS_EACH:=15}" "${SLOW:=10}"
fi
conns=${CONNS:-1000}
secs=${SECONDS_EACH:-60}
slow=${SLOW:-20}
think=${THINK:-2}
settle=${SETTLE:-5}

tf_enter "$@"
cd "$root"
ulimit -n "$(ulimit -Hn)"
export TZ=UTC0

python3 bench/soak.py tree "$TF_ROOT" "$TF_TMP/expect.json"

tf_start service
svc=$TF_PID
tf_wait_port "$svc"
sleep 1

fds() { ls "/proc/$svc/fd" | wc -l; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$svc/status"; }
rss() { awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$svc/status"; }

# Peak descriptors and threads of the service while a phase runs, sampled every 200 ms.
sample() {
  local peakFd=0 peakThr=0 f t
  while [ ! -e "$TF_TMP/phase.done" ]; do
    f=$(fds) t=$(threads)
    ((f > peakFd)) && peakFd=$f
    ((t > peakThr)) && peakThr=$t
    sleep 0.2
  done
  echo "$peakFd $peakThr"
}

declare -A fdAt thrAt rssAt
fdAt[start]=$(fds) thrAt[start]=$(threads) rssAt[start]=$(rss)
phase() {  # phase NAME SLOW
  rm -f "$TF_TMP/phase.done"
  sample >"$TF_TMP/$1.peak" &
  local sampler=$! rc=0 load0
  load0=$(cut -d' ' -f1 /proc/loadavg)
  # The probe: one connection, one request after another, in a process of its own, so its
  # latencies are the service's and not the load client's event loop.
  python3 bench/soak.py run "$TF_TMP/expect.json" src/web/index.html --conns 1 --ramp 0 \
    --seconds "$secs" --think 0.05 --seed 2 >"$TF_TMP/$1.probe.json" &
  local probe=$!
  python3 bench/soak.py run "$TF_TMP/expect.json" src/web/index.html --conns "$conns" \
    --seconds "$secs" --think "$think" --slow "$2" >"$TF_TMP/$1.json" || rc=$?
  wait "$probe" || rc=$?
  touch "$TF_TMP/phase.done"
  wait "$sampler"
  echo "$load0 $(cut -d' ' -f1 /proc/loadavg)" >"$TF_TMP/$1.load"
  kill -0 "$svc" || { echo "the service died in phase $1" >&2; exit 1; }
  sleep "$settle"
  fdAt[$1]=$(fds) thrAt[$1]=$(threads) rssAt[$1]=$(rss)
  return $rc
}
status=0
phase plain 0 || status=1
phase slow "$slow" || status=1
python3 bench/soak.py verify "$TF_TMP/expect.json" >"$TF_TMP/verify.out" || status=1

python3 - "$TF_TMP" "$conns" "$secs" <<'PY'
import json, sys
tmp, conns, secs = sys.argv[1], sys.argv[2], sys.argv[3]
def table(r, indent="  "):
    print(f"{indent}{'kind':16} {'ok':>7} {'failed':>7} {'p50 ms':>9} {'p90 ms':>9} {'p99 ms':>9} {'max ms':>9}")
    for k, v in r["kinds"].items():
        print(f"{indent}{k:16} {v['ok']:7} {v['failed']:7} {v['p50_ms'] or '-':>9} {v['p90_ms'] or '-':>9}"
              f" {v['p99_ms'] or '-':>9} {v['max_ms'] or '-':>9}")
    for f in r["failures"][:10]:
        print(f"{indent}FAILED {f}")

print(f"\n{conns} connections, {secs} s per phase")
for p in ("plain", "slow"):
    r = json.load(open(f"{tmp}/{p}.json"))
    probe = json.load(open(f"{tmp}/{p}.probe.json"))
    load = open(f"{tmp}/{p}.load").read().split()
    peak = open(f"{tmp}/{p}.peak").read().split()
    total = sum(k["ok"] + k["failed"] for k in r["kinds"].values())
    failed = sum(k["failed"] for k in r["kinds"].values())
    print(f"\nphase {p}: {total} requests ({total / float(secs):.0f}/s), {failed} failed, peak open"
          f" connections {r['peak_open']}, service peak {peak[0]} fds / {peak[1]} threads,"
          f" load {load[0]} -> {load[1]}, load client's loop lag p99 {r['client_lag_p99_ms']} ms")
    table(r)
    if r["torn_live_downloads"]:
        print(f"  live downloads of a restore target that met a restore midway: {r['torn_live_downloads']}")
    for k, v in r["slow"].items():
        print(f"  slow: {k}: {v}")
    print(f"  probe (one connection, one request at a time; loop lag p99 {probe['client_lag_p99_ms']} ms):")
    table(probe, "    ")
PY
echo
printf '%-22s %6s %8s %7s\n' "service" fds threads "RSS MB"
for p in start plain slow; do
  printf '%-22s %6s %8s %7s\n' "$([ $p = start ] && echo "at start" || echo "${settle}s after $p")" \
    "${fdAt[$p]}" "${thrAt[$p]}" "${rssAt[$p]}"
done
cat "$TF_TMP/verify.out"
[ "${fdAt[slow]}" -le "${fdAt[start]}" ] || { echo "descriptors left behind" >&2; status=1; }
[ "${thrAt[slow]}" -le "${thrAt[start]}" ] || { echo "threads left behind" >&2; status=1; }
exit $status
