# Sourced first by the benchmarks that run the real binary: picks the binary to measure (the
# script's first argument, default build/tidefold) and brings in the end-to-end helpers, whose
# tf_enter runs the benchmark in a private mount and network namespace. Sets root, the checkout.
root=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")
TIDEFOLD_BIN=$(realpath "${1:-$root/build/tidefold}")
export TIDEFOLD_BIN
[ -x "$TIDEFOLD_BIN" ] || { echo "no binary at $TIDEFOLD_BIN; build first" >&2; exit 1; }
source "$root/tests/e2e/lib.sh"
