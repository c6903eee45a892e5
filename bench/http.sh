#!/usr/bin/env bash
# HTTP serving benchmark: GET / from the service against a stock nginx serving the same bytes
# from disk, with wrk over loopback; then the service's RSS idle and with 1000 idle keep-alive
# connections, and GET / latency while those are held.
#
#   bench/http.sh [path/to/tidefold]      (default build/tidefold; BENCH_SECONDS=10 per wrk run)
#
# Everything runs in a private mount and network namespace, so ports 8080/8082 and /pravik/run
# on the host are left alone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
secs=${BENCH_SECONDS:-10}

tf_enter "$@"
cd "$root"
tmp=$TF_TMP
# nginx's workers drop root and must read the page.
chmod 755 "$tmp"
# 1000 held connections plus wrk's need more than the common 1024 descriptors.
ulimit -n 8192

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

tf_start service
svc=$TF_PID
tf_wait_port "$svc"

mkdir -p "$tmp/www" "$tmp/nginx"
curl -s -o "$tmp/www/index.html" http://127.0.0.1:8080/
chmod 755 "$tmp/www"
chmod 644 "$tmp/www/index.html"
bench_nginx "$tmp/nginx" "$tmp/www" "open_file_cache max=16 inactive=60s; types { text/html html; }" \
  "index index.html;"

# The two must serve the same bytes, or the comparison means nothing.
curl -s http://127.0.0.1:8082/ | cmp -s - "$tmp/www/index.html" || {
  echo "nginx does not serve the service's page" >&2
  exit 1
}
idle_kb=$(rss_kb "$svc")

mb() { awk -v k="$1" 'BEGIN { printf "%6.1f MB", k / 1024 }'; }
rps() { wrk -t2 -c"$1" -d"${secs}s" "http://127.0.0.1:$2/" | awk '/^Requests\/sec:/ { print $2 }'; }
best() { printf '%s\n' "$@" | sort -g | tail -n1; }

# Two interleaved rounds; the better figure of each counts, which damps noise from anything else
# on the machine.
declare -A r
for round in 1 2; do
  for c in 32 256; do
    r[svc$c]+="$(rps "$c" 8080) "
    r[ngx$c]+="$(rps "$c" 8082) "
  done
done
after_load_kb=$(rss_kb "$svc")

echo
echo "page: $(stat -c %s "$tmp/www/index.html") bytes; wrk -t2, ${secs}s per run, best of 2"
printf '%-6s %14s %14s %8s\n' conns "service rps" "nginx rps" ratio
for c in 32 256; do
  s=$(best ${r[svc$c]})
  n=$(best ${r[ngx$c]})
  printf '%-6s %14.0f %14.0f %8.2f\n' "$c" "$s" "$n" "$(awk -v s="$s" -v n="$n" 'BEGIN { print s / n }')"
done

python3 bench/rss.py -n 1000 >"$tmp/hold.out" &
holder=$!
TF_PIDS+=("$holder")
for ((i = 0; i < 600; i++)); do
  grep -qs '^held' "$tmp/hold.out" && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.05
done
grep -qs '^held 1000' "$tmp/hold.out" || { echo "could not hold 1000 connections" >&2; exit 1; }
held_kb=$(rss_kb "$svc")
lat=$(wrk -t1 -c1 -d5s --latency http://127.0.0.1:8080/ |
  awk '$1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 } END { print "p50 " p50 ", p99 " p99 }')
kill -USR1 "$holder"
wait "$holder" || true

echo
printf 'RSS idle:                     %s\n' "$(mb "$idle_kb")"
printf 'RSS after the wrk runs:       %s\n' "$(mb "$after_load_kb")"
printf 'RSS with 1000 idle conns:     %s\n' "$(mb "$held_kb")"
echo "GET / latency, 1000 held:     $lat"
echo "held connections still served: $(sed -n 's/^reused //p' "$tmp/hold.out")"
