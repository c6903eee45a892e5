#!/usr/bin/env bash
# History request over 200 text versions against the bare diff loop, alternated so both see the
# same machine load.
#
#   bench/versions.sh [build dir] [rounds]     (default build, 5 rounds; VERSIONS, default 200;
#                                              HELD_FDS descriptors held by the service, default 0)
#
# Each round: versions_bench (one history request, repeated for 2 s) on a fresh tree, then
# anchor_diffloop over the same comparisons (3 loops), then two anchor_diffloop at once, each over
# every other comparison (6 loops): the service runs up to one diff per core, and two processes
# that start and run diffs side by side pay for sharing the machine (caches, the other core's
# wake-ups) what one loop alone does not. Prints every round and the medians.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=$(realpath "${1:-$root/build}")
rounds=${2:-5}
bench=$build/bench/versions_bench
anchor=$build/bench/anchor_diffloop
{ [ -x "$bench" ] && [ -x "$anchor" ]; } || { echo "build with -DTIDEFOLD_BENCH=ON first" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
  b=$("$bench" --keep --versions="${VERSIONS:-200}" --held-fds="${HELD_FDS:-0}" \
    --benchmark_format=console 2>/dev/null)
  tree=$(sed -n 's/^tree: //p' <<<"$b")
  line=$(grep '^BM_HistoryRequest' <<<"$b")
  a=$("$anchor" "$tree/pairs.txt" 3)
  awk 'NR % 2 == 1' "$tree/pairs.txt" >"$tree/pairs-odd.txt"
  awk 'NR % 2 == 0' "$tree/pairs.txt" >"$tree/pairs-even.txt"
  "$anchor" "$tree/pairs-odd.txt" 6 >"$tree/odd.out" &
  "$anchor" "$tree/pairs-even.txt" 6 >"$tree/even.out"
  wait
  # CPU per diff of both loops together, weighted by their diffs.
  two=$(awk '{ n += $2; c += $2 * $8 } END { if (n > 0) printf "%.0f", c / n }' \
    "$tree/odd.out" "$tree/even.out")
  rm -rf "$tree"
  # service: wall ms, cpu/version, self, children; anchor: sequential wall ms, cpu/diff
  svc_wall=$(awk '{ print $2 }' <<<"$line")
  svc_cpu=$(grep -o 'cpu_per_version_us=[0-9.k]*' <<<"$line" | cut -d= -f2)
  svc_self=$(grep -o 'self_us=[0-9.k]*' <<<"$line" | cut -d= -f2)
  anc_wall=$(awk '{ print $4 }' <<<"$a")
  anc_cpu=$(awk '{ print $8 }' <<<"$a")
  anc_self=$(sed -n 's/.*(self \([0-9]*\),.*/\1/p' <<<"$a")
  echo "$svc_wall $svc_cpu $svc_self $anc_wall $anc_cpu $anc_self $two" >>"$out"
  echo "round $r: service ${svc_wall} ms, ${svc_cpu} us cpu/version (self ${svc_self});" \
    "anchor sequential ${anc_wall} ms, ${anc_cpu} us cpu/diff (self ${anc_self});" \
    "two loops at once ${two} us cpu/diff"
done

# "1.39k" -> 1390
awk '
  function num(s) { return s ~ /k$/ ? substr(s, 1, length(s) - 1) * 1000 : s + 0 }
  { sw[NR] = num($1); sc[NR] = num($2); ss[NR] = num($3); aw[NR] = num($4); ac[NR] = num($5)
    as[NR] = num($6); cr[NR] = sc[NR] / ac[NR]; wr[NR] = sw[NR] / aw[NR]
    tc[NR] = num($7); tr[NR] = sc[NR] / tc[NR] }
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    n = NR
    printf "median: service %.0f ms vs sequential %.0f ms (wall ratio %.2f); cpu %.0f vs %.0f us per version (ratio %.3f); own part %.0f vs %.0f us; two loops at once %.0f us cpu per diff (ratio %.3f)\n",
      median(sw, n), median(aw, n), median(wr, n), median(sc, n), median(ac, n), median(cr, n),
      median(ss, n), median(as, n), median(tc, n), median(tr, n)
  }' "$out"
