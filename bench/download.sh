#!/usr/bin/env bash
# Download benchmark: the live version ("Current (Now)", no snapshot walk) of a 4 KiB and of a
# 1 MiB file from the service, against a stock nginx serving the same files from disk, with wrk
# over loopback at 32 and 256 connections; then one snapshot version's download, whose cost is the
# snapshot walk.
#
#   bench/download.sh [path/to/tidefold]   (default build/tidefold; BENCH_SECONDS=10 per wrk run)
#
# nginx runs with its stock settings (sendfile on, no open file cache), as Debian ships it.
# Everything runs in a private mount and network namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${BENCH_SECONDS:-10}

tf_enter "$@"
cd "$root"
tmp=$TF_TMP
chmod 755 "$tmp" "$TF_ROOT" "$TF_ROOT/mnt" "$TF_ROOT/mnt/home"
ulimit -n 8192

home=$TF_ROOT/mnt/home/u1
mkdir -p "$home" "$TF_ROOT/data/snapshot/u1.1/home"
head -c 4096 /dev/urandom >"$home/small.bin"
head -c 1048576 /dev/urandom >"$home/large.bin"
cp "$home/small.bin" "$TF_ROOT/data/snapshot/u1.1/home/small.bin"
chmod 755 "$home"
chmod 644 "$home"/*.bin

tf_start service
svc=$TF_PID
tf_wait_port "$svc"

bench_nginx "$tmp/nginx" "$home" "default_type application/octet-stream;"

# wrk sends the user header as the gateway would.
lua=$tmp/user.lua
echo 'wrk.headers["X-QZ-User-ID"] = "u1"' >"$lua"
svc_url() { echo "http://127.0.0.1:8080/api/download?file=$1&snapshot=Current+%28Now%29"; }
for f in small.bin large.bin; do
  curl -s -H 'X-QZ-User-ID: u1' "$(svc_url $f)" | cmp -s - "$home/$f" ||
    { echo "the service does not serve $f" >&2; exit 1; }
  curl -s "http://127.0.0.1:8082/$f" | cmp -s - "$home/$f" ||
    { echo "nginx does not serve $f" >&2; exit 1; }
done

# CPU time of processes in clock ticks (user + system).
ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
# rps CONNS URL PID...: requests per second, then the CPU the PIDs spent per request in us. With
# wrk on the same two cores, the rate also depends on how the scheduler shares them; the CPU per
# request is the server's own cost.
rps() {
  local c=$1 url=$2 t0 r
  shift 2
  t0=$(ticks "$@")
  r=$(wrk -t2 -c"$c" -d"${secs}s" -s "$lua" "$url" | awk '/^Requests\/sec:/ { print $2 }')
  awk -v r="$r" -v t="$(($(ticks "$@") - t0))" -v hz="$hz" -v s="$secs" \
    'BEGIN { printf "%s:%.2f\n", r, t * 1e6 / hz / (r * s) }'
}
best() { printf '%s\n' "$@" | sort -t: -k1,1g | tail -n1 | cut -d: -f1; }
leastCpu() { printf '%s\n' "$@" | sort -t: -k2,2g | head -n1 | cut -d: -f2; }
ngxWorkers=$(pgrep -P "${TF_PIDS[-1]}" | tr '\n' ' ')
[ -n "$ngxWorkers" ] || { echo "no nginx workers found" >&2; exit 1; }

declare -A r
for round in 1 2; do
  for f in small.bin large.bin; do
    for c in 32 256; do
      r[svc$f$c]+="$(rps "$c" "$(svc_url $f)" "$svc") "
      # shellcheck disable=SC2086
      r[ngx$f$c]+="$(rps "$c" "http://127.0.0.1:8082/$f" $ngxWorkers) "
    done
  done
done

echo
echo "wrk -t2, ${secs}s per run, best of 2 interleaved rounds; CPU us per request, the least of them"
printf '%-10s %-6s %14s %14s %8s %10s %10s %8s\n' file conns "service rps" "nginx rps" ratio \
  "svc cpu" "nginx cpu" ratio
for f in small.bin large.bin; do
  for c in 32 256; do
    # shellcheck disable=SC2086
    s=$(best ${r[svc$f$c]}) n=$(best ${r[ngx$f$c]}) sc=$(leastCpu ${r[svc$f$c]}) nc=$(leastCpu ${r[ngx$f$c]})
    printf '%-10s %-6s %14.0f %14.0f %8.2f %10.2f %10.2f %8.2f\n' "$f" "$c" "$s" "$n" \
      "$(awk -v s="$s" -v n="$n" 'BEGIN { print s / n }')" "$sc" "$nc" \
      "$(awk -v s="$sc" -v n="$nc" 'BEGIN { print s / n }')"
  done
done

snap=$(rps 32 "http://127.0.0.1:8080/api/download?file=small.bin&snapshot=u1.1" "$svc" | cut -d: -f1)
echo "snapshot version (walk of a one-snapshot tree), 32 conns: $snap rps"
kill -0 "$svc" || { echo "the service died" >&2; exit 1; }
