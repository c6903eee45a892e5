# Shared helpers of the end-to-end tests, sourced first by every tests/e2e/*_test.sh.
#
# tf_enter re-runs the calling test inside a private mount and network namespace with only
# loopback up and a fresh temp tree bind-mounted at /pravik/run, so the real binary can hold port
# 8080 and read the platform paths without touching the host. Every wait is bounded, and only
# processes started through tf_start are stopped.
set -euo pipefail

: "${TIDEFOLD_BIN:?set TIDEFOLD_BIN to the tidefold binary}"

TF_PORT=8080
TF_PIDS=()

tf_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tf_cleanup() {
  local pid
  for pid in "${TF_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${TF_TMP:-}" ] && rm -rf "$TF_TMP"
}

tf_enter() {
  if [ -z "${TF_IN_NAMESPACE:-}" ]; then
    local ns=(unshare -m -n --propagation private)
    if [ "$(id -u)" -ne 0 ]; then
      # Unprivileged runs need a user namespace, and the mount point must already exist.
      ns=(unshare -r -m -n --propagation private)
      [ -d /pravik/run ] || tf_fail "as non-root, create /pravik/run first (or run as root)"
    else
      mkdir -p /pravik/run
    fi
    "${ns[@]}" true 2>/dev/null || tf_fail "cannot create a mount+network namespace (${ns[*]})"
    TF_IN_NAMESPACE=1 exec "${ns[@]}" bash "$0" "$@"
  fi
  ip link set lo up
  TF_TMP=$(mktemp -d)
  trap tf_cleanup EXIT
  TF_ROOT=$TF_TMP/run
  mkdir -p "$TF_ROOT/mnt/home" "$TF_ROOT/data/snapshot"
  mount --bind "$TF_ROOT" /pravik/run
}

# tf_start NAME: runs the binary in the background; its output goes to $TF_TMP/NAME.out and
# NAME.err, its PID to TF_PID.
tf_start() {
  "$TIDEFOLD_BIN" >"$TF_TMP/$1.out" 2>"$TF_TMP/$1.err" </dev/null &
  TF_PID=$!
  TF_PIDS+=("$TF_PID")
}

# tf_wait_port PID [PORT]: waits up to 10 s until 127.0.0.1:PORT (default 8080) accepts, failing
# early if PID dies.
tf_wait_port() {
  local i port=${2:-$TF_PORT}
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$1" 2>/dev/null || tf_fail "process $1 exited before listening on $port"
    sleep 0.05
  done
  tf_fail "port $port not open after 10 s"
}

# tf_wait_exit PID: waits up to 10 s for PID to end and sets TF_RC to its exit status.
tf_wait_exit() {
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$1" 2>/dev/null && tf_fail "process $1 still running after 10 s"
  TF_RC=0
  wait "$1" || TF_RC=$?
}

# tf_get URL [curl args...]: one request; sets TF_STATUS, and leaves the body in $TF_TMP/body
# and the header block in $TF_TMP/headers.
tf_get() {
  local url=$1
  shift
  TF_STATUS=$(curl -sS --path-as-is --max-time 5 -o "$TF_TMP/body" -D "$TF_TMP/headers" \
    -w '%{http_code}' "$@" "$url") || tf_fail "request to $url failed"
}

# tf_header NAME: the value of a header of the last reply (empty when absent).
tf_header() {
  grep -i "^$1:" "$TF_TMP/headers" | head -n1 | cut -d: -f2- | sed 's/^ *//; s/\r$//'
}

# tf_expect LABEL ACTUAL EXPECTED
tf_expect() {
  [ "$2" == "$3" ] || tf_fail "$1: got '$2', want '$3'"
  echo "ok: $1"
}
