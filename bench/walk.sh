#!/usr/bin/env bash
# Snapshot walk benchmark: scanSnapshots against a minimal C walker and find(1) on a synthetic tree
# of about 1.5 million entries, then the ownership rule's effect when the bulk has live homes.
# Usage: bench/walk.sh [BUILD_DIR] (default build-walk, configured with -DTIDEFOLD_BENCH=ON).
# Env: RUNS (default 9), OUT (default /tmp/tf-walk-bench; trees are kept and reused),
# SNAPSHOTS (bulk snapshots of tree 1, default 484; ten per ~31k entries), TREE2 (0 skips tree 2),
# CORES (a taskset CPU list for the scan, e.g. 0 or 0,1; default: every core).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-walk}
runs=${RUNS:-9}
out=${OUT:-/tmp/tf-walk-bench}
bulk=${SNAPSHOTS:-484}
tree2=${TREE2:-1}

ninja -C "$build" anchor_walk walk_bench >/dev/null 2>&1 || ninja -C "$build" anchor_walk walk_bench
anchor=$build/bench/anchor_walk
if [ -n "${CORES:-}" ]; then
  # The lean walker has one thread; the scan may use as many as the list allows.
  scan() { taskset -c "$CORES" "$build/bench/walk_bench" "$@"; }
else
  scan() { "$build/bench/walk_bench" "$@"; }
fi
rel=docs/report.txt

gen() {  # gen NAME ARGS...: generates $out/NAME once
  local name=$1
  shift
  if [ ! -f "$out/$name/.done" ]; then
    rm -rf "${out:?}/$name"
    mkdir -p "$out"
    python3 "$src/bench/gen_tree.py" "$out/$name" "$@"
    touch "$out/$name/.done"
  fi
}
case $bulk in
  484) tree1=big ;;
  48) tree1=small ;;
  *) tree1=bulk$bulk ;;
esac
if [ "$tree2" != 0 ] || [ "$tree1" = big ]; then
  gen big                         # ~151k directories, ~1.5M entries, alice has 5 snapshots
fi
[ "$tree1" = big ] || gen "$tree1" --snapshots "$bulk"  # "small" is the same tree as tree 2's
trees=("$tree1")
if [ "$tree2" != 0 ]; then
  gen small --snapshots 48        # a tenth of the bulk, alice has 5 snapshots
  gen small-own50 --snapshots 48 --own 50
  trees=(big small small-own50)
fi

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ms_of() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo "scale=3; ($t1-$t0)/1000000" | bc; }

big=$out/$tree1
echo "tree: $("$anchor" "$big/snap" | awk '{print $2 " directories, " $3 " entries"}')"
# Warm the caches.
for t in "${trees[@]}"; do "$anchor" "$out/$t/snap" 2 >/dev/null; done
find "$big/snap" -type d >/dev/null

: >"$out/anchor.txt"; : >"$out/scan.txt"; : >"$out/find.txt"
# Interleaved, one process per run: a request's walk starts from nothing every time.
for ((r = 0; r < runs; r++)); do
  "$anchor" "$big/snap" | awk '{print $1, $4}' >>"$out/anchor.txt"
  scan "$big/snap" "$big/mnt-alone" alice "$rel" | awk '{print $1, $3}' >>"$out/scan.txt"
  ms_of find "$big/snap" -type d >>"$out/find.txt"
done
found=$(scan "$big/snap" "$big/mnt-alone" alice "$rel" | awk '{print $2}')
aw=$(cut -d' ' -f1 "$out/anchor.txt" | median); ac=$(cut -d' ' -f2 "$out/anchor.txt" | median)
sw=$(cut -d' ' -f1 "$out/scan.txt" | median); sc=$(cut -d' ' -f2 "$out/scan.txt" | median)
f=$(median <"$out/find.txt")
echo "tree 1 (bulk users have no live home; the walk enters everything), scan on cores ${CORES:-all}, medians of $runs runs:"
printf '  %-34s %9s %9s\n' "" "wall ms" "CPU ms"
printf '  %-34s %9.1f %9.1f\n' "anchor_walk (openat+getdents64)" "$aw" "$ac"
printf '  %-34s %9.1f %9s\n' "find -type d" "$f" "-"
printf '  %-34s %9.1f %9.1f\n' "scanSnapshots ($found records)" "$sw" "$sc"
printf '  %-34s %9.2f %9.2f\n' "ratio scan/anchor" "$(echo "scale=4; $sw/$aw" | bc)" \
  "$(echo "scale=4; $sc/$ac" | bc)"

[ "$tree2" != 0 ] || exit 0
echo "tree 2 (bulk users have live homes: their snapshots are skipped), medians of $runs runs:"
for setting in "big 5" "small 5" "small-own50 50"; do
  read -r name own <<<"$setting"
  t=$out/$name
  # Runs in one process, as requests in the long-running service.
  m=$(scan "$t/snap" "$t/mnt-all" alice "$rel" "$runs" | awk '{print $1}' | median)
  e=$("$anchor" "$t/snap" | awk '{print $3}')
  n=$(scan "$t/snap" "$t/mnt-all" alice "$rel" | awk '{print $2}')
  printf '  %-12s %8s entries, alice has %2s snapshots: scan %7.2f ms (%s records)\n' "$name" "$e" "$own" "$m" "$n"
done
