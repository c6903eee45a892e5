#!/usr/bin/env bash
# Every benchmark that has an anchor, then how the walk and the history request grow with tree
# size and with the number of versions; ends with one table of figures beside their anchors.
#
#   bench/all.sh [build dir]     (default build-bench; configured Release with the benchmarks and
#                                 built if anything is missing)
#
# QUICK=1: 2 s wrk runs, fewer rounds, smaller trees; a smoke test of a few minutes.
# OUT is passed on to walk.sh (where its trees are kept). Root: http.sh and download.sh run in
# namespaces of their own. Each benchmark's full output stays in the log directory printed first.
set -uo pipefail
root=$(realpath "$(dirname "$0")/..")
build=$(realpath -m "${1:-$root/build-bench}")
quick=${QUICK:-0}

if [ "$quick" = 1 ]; then
  secs=2 walk_runs=3 rounds=1 scale_rounds=1
  walk_main=48 walk_sizes=(16 48 160) # about 50k, 150k, 500k entries
  ver_sizes=(50 100 200)
  tree2=0
else
  secs=10 walk_runs=9 rounds=5 scale_rounds=3
  walk_main=484 walk_sizes=(48 160 484) # about 150k, 500k, 1.5M entries
  ver_sizes=(50 200 800)
  tree2=1
fi
ver_main=200

targets=(tidefold versions_bench walk_bench anchor_walk anchor_diffloop)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEFOLD_TESTS=OFF \
    -DTIDEFOLD_BENCH=ON >/dev/null || exit 1
fi
grep -q '^TIDEFOLD_BENCH:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "$build is not configured with -DTIDEFOLD_BENCH=ON" >&2; exit 1; }
grep -q '^CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  echo "warning: $build is not a Release build" >&2
ninja -C "$build" -j2 "${targets[@]}" >/dev/null || ninja -C "$build" -j2 "${targets[@]}" || exit 1

logs=$(mktemp -d /tmp/tf-bench-all-XXXXXX)
echo "logs: $logs"
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(load)
t_start=$(date +%s)
failed=()

# run NAME COMMAND...: the command's output to $logs/NAME.log; a failure is noted, not fatal.
run() {
  local name=$1 t0
  shift
  t0=$(date +%s)
  printf '%-22s' "$name..."
  if "$@" >"$logs/$name.log" 2>&1; then
    echo " $(($(date +%s) - t0)) s"
  else
    echo " FAILED after $(($(date +%s) - t0)) s (see $logs/$name.log)"
    failed+=("$name")
  fi
}

export BENCH_SECONDS=$secs
run page bash "$root/bench/http.sh" "$build/tidefold"
run downloads bash "$root/bench/download.sh" "$build/tidefold"
run cold-downloads bash "$root/bench/download_cold.sh" "$build/tidefold"
# Each tree twice: the scan held to one core, then given two (the lean walker has one thread).
for n in "${walk_sizes[@]}"; do
  for c in 1 2; do
    t2=0
    [ "$n" = "$walk_main" ] && [ "$c" = 2 ] && t2=$tree2
    CORES=$(seq -s, 0 $((c - 1))) RUNS=$walk_runs SNAPSHOTS=$n TREE2=$t2 \
      run "walk-$n-c$c" bash "$root/bench/walk.sh" "$build"
  done
done
for n in "${ver_sizes[@]}"; do
  r=$scale_rounds
  [ "$n" = "$ver_main" ] && r=$rounds
  VERSIONS=$n run "versions-$n" bash "$root/bench/versions.sh" "$build" "$r"
done
elapsed=$(($(date +%s) - t_start))

# Parsers of the scripts' own tables; each prints nothing when its log lacks the line.
page_rps() { awk -v c="$1" '$1 == c && NF == 4 && $2 ~ /^[0-9]+$/ { print $2, $3, $4 }' "$logs/page.log"; }
page_mb() { sed -n "s/^RSS $1: *\([0-9.]*\) MB/\1/p" "$logs/page.log"; }
dl_rps() { awk -v f="$1" -v c="$2" '$1 == f && $2 == c { print $3, $4, $5 }' "$logs/downloads.log"; }
dl_cpu() { awk -v f="$1" -v c="$2" '$1 == f && $2 == c && NF >= 8 { print $6, $7, $8 }' "$logs/downloads.log"; }
# cold_p99 ROW: GET / p99 in ms on the cold download table's row ("idle" or "during")
cold_p99() {
  awk -v w="$1" '$1 == w {
    v = $(NF - 1); u = v; sub(/^[0-9.]+/, "", u); v += 0
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
    if (u != "") printf "%.2f\n", v
  }' "$logs/cold-downloads.log"
}
# walk_fig N C: entries, scan wall, anchor wall, find wall, scan CPU, anchor CPU (ms), the scan on
# C cores
walk_fig() {
  awk '/^tree: / { e = $4 }
    /^  anchor_walk/ { aw = $(NF - 1); ac = $NF }
    /^  find -type d/ { f = $(NF - 1) }
    /^  scanSnapshots/ { sw = $(NF - 1); sc = $NF }
    END { if (sw != "") print e, sw, aw, f, sc, ac }' "$logs/walk-$1-c$2.log"
}
# ver_fig N: service wall ms, sequential wall ms, wall ratio, service CPU us/version, anchor
# CPU us/diff, CPU ratio
ver_fig() {
  sed -n 's/^median: service \([0-9.]*\) ms vs sequential \([0-9.]*\) ms (wall ratio \([0-9.]*\)); cpu \([0-9.]*\) vs \([0-9.]*\) us per version (ratio \([0-9.]*\)).*$/\1 \2 \3 \4 \5 \6/p' \
    "$logs/versions-$1.log"
}
# ver_two N: CPU us per diff of two diff loops at once, and the service's ratio to it
ver_two() {
  sed -n 's/^median: .*two loops at once \([0-9.]*\) us cpu per diff (ratio \([0-9.]*\)).*$/\1 \2/p' \
    "$logs/versions-$1.log"
}

# row FIGURE SERVICE ANCHOR RATIO TARGET: TARGET is ">=x", "<=x", "<x" on the ratio, or "<x MB"
# on the service figure; "-" where there is none.
row() {
  awk -v fig="$1" -v s="$2" -v a="$3" -v r="$4" -v t="$5" 'BEGIN {
    met = "-"
    if (s == "") { s = "n/a"; met = "no figure" }
    else if (t ~ / MB$/) { v = s + 0; lim = substr(t, 2) + 0; met = v < lim ? "yes" : "NO" }
    else if (t ~ /^>=/ && r != "") met = (r + 0 >= substr(t, 3) + 0) ? "yes" : "NO"
    else if (t ~ /^<=/ && r != "") met = (r + 0 <= substr(t, 3) + 0) ? "yes" : "NO"
    else if (t ~ /^</ && r != "") met = (r + 0 < substr(t, 2) + 0) ? "yes" : "NO"
    printf "%-48s %10s %10s %7s %8s %5s\n", fig, s, (a == "" ? "-" : a), (r == "" ? "-" : r), t, met
  }'
}

echo
echo "== Figures beside their anchors (load average $load_start at the start, $(load) at the end; ${elapsed} s) =="
printf '%-48s %10s %10s %7s %8s %5s\n' figure service anchor ratio target met
for c in 32 256; do
  read -r s n r <<<"$(page_rps "$c")"
  row "page GET /, -c$c, rps (nginx)" "${s:-}" "${n:-}" "${r:-}" ">=0.8"
done
row "RSS idle, MB" "$(page_mb idle)" "" "" "<8 MB"
row "RSS with 1000 idle conns, MB" "$(page_mb 'with 1000 idle conns')" "" "" "<32 MB"
for f in small.bin:4KiB:1.0 large.bin:1MiB:0.9; do
  IFS=: read -r file label tgt <<<"$f"
  for c in 32 256; do
    read -r s n r <<<"$(dl_rps "$file" "$c")"
    row "download $label, -c$c, rps (nginx)" "${s:-}" "${n:-}" "${r:-}" ">=$tgt"
  done
done
for c in 32 256; do
  read -r s n r <<<"$(dl_cpu small.bin "$c")"
  row "download 4KiB, -c$c, CPU us/request (nginx)" "${s:-}" "${n:-}" "${r:-}" "-"
done
cp=$(cold_p99 during)
ci=$(cold_p99 idle)
row "GET / p99 ms, 8 cold 100 MB downloads (idle)" "$cp" "$ci" \
  "$([ -n "$cp" ] && [ -n "$ci" ] && awk -v a="$cp" -v b="$ci" 'BEGIN { printf "%.2f", a / b }')" "-"
ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
read -r e sw aw fw sc ac <<<"$(walk_fig "$walk_main" 1)"
row "walk ${e:-?} entries, 1 core, wall ms (lean walker)" "${sw:-}" "${aw:-}" "$(ratio "${sw:-}" "${aw:-}")" "<=1.1"
read -r e sw aw fw sc ac <<<"$(walk_fig "$walk_main" 2)"
row "walk ${e:-?} entries, 2 cores, wall ms (lean walker)" "${sw:-}" "${aw:-}" "$(ratio "${sw:-}" "${aw:-}")" "<=0.6"
row "walk ${e:-?} entries, 2 cores, CPU ms (lean walker)" "${sc:-}" "${ac:-}" "$(ratio "${sc:-}" "${ac:-}")" "-"
row "walk ${e:-?} entries, 2 cores, wall ms (find -type d)" "${sw:-}" "${fw:-}" "$(ratio "${sw:-}" "${fw:-}")" "-"
read -r vsw vaw vwr vsc vac vcr <<<"$(ver_fig "$ver_main")"
row "history $ver_main versions, CPU us/version (diff loop)" "${vsc:-}" "${vac:-}" "${vcr:-}" "<=1.05"
read -r vtc vtr <<<"$(ver_two "$ver_main")"
row "history $ver_main versions, CPU us/version (2 loops at once)" "${vsc:-}" "${vtc:-}" "${vtr:-}" "-"
row "history $ver_main versions, wall ms (diff loop)" "${vsw:-}" "${vaw:-}" "${vwr:-}" "<1"

echo
echo "== Walk cost by tree size (wall ms, medians of $walk_runs runs; ns per entry) =="
printf '%10s %6s %10s %10s %7s %12s %12s\n' entries cores scan "lean walk" ratio "scan ns/e" "lean ns/e"
for n in "${walk_sizes[@]}"; do
  for c in 1 2; do
    read -r e sw aw _ _ _ <<<"$(walk_fig "$n" "$c")"
    if [ -z "${sw:-}" ]; then echo "snapshots=$n, $c cores: no figure"; continue; fi
    awk -v e="${e//,/}" -v c="$c" -v s="$sw" -v a="$aw" \
      'BEGIN { printf "%10d %6d %10.1f %10.1f %7.2f %12.0f %12.0f\n", e, c, s, a, s / a, s * 1e6 / e, a * 1e6 / e }'
  done
done

echo
echo "== History cost by number of versions (medians; the diff loop runs the same diffs one by one) =="
printf '%9s %10s %10s %7s %13s %13s %7s %13s\n' versions "svc ms" "loop ms" ratio "svc cpu us/v" "loop cpu us" ratio "svc ms/vers"
for n in "${ver_sizes[@]}"; do
  read -r vsw vaw vwr vsc vac vcr <<<"$(ver_fig "$n")"
  if [ -z "${vsw:-}" ]; then echo "versions=$n: no figure"; continue; fi
  awk -v n="$n" -v sw="$vsw" -v aw="$vaw" -v wr="$vwr" -v sc="$vsc" -v ac="$vac" -v cr="$vcr" \
    'BEGIN { printf "%9d %10.0f %10.0f %7.2f %13.0f %13.0f %7.3f %13.2f\n", n, sw, aw, wr, sc, ac, cr, sw / n }'
done

if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "failed: ${failed[*]} (logs in $logs)"
  exit 1
fi
