# With port 8080 already taken the service still prints its start-up line, then writes exactly one
# fatal line to stderr and exits with status 1. Two holders: a second instance of the service,
# and a plain IPv4 listener (the service's dual-stack socket must collide with it too).
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

fatal_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+$'

check_second_start() {
  local label=$1
  tf_start "$label"
  local pid=$TF_PID
  tf_wait_exit "$pid"
  tf_expect "$label: exit status" "$TF_RC" 1
  tf_expect "$label: start-up line" "$(od -c "$TF_TMP/$label.out")" \
    "$(printf 'Tidefold running at http://0.0.0.0:8080\n' | od -c)"
  local err=$TF_TMP/$label.err
  tf_expect "$label: stderr lines" "$(wc -l <"$err")" 1
  [ "$(tail -c1 "$err" | od -An -c | tr -d ' ')" == '\n' ] || tf_fail "$label: no newline at end"
  grep -Eq "$fatal_re" "$err" || tf_fail "$label: fatal line '$(cat "$err")' has the wrong form"
  echo "ok: $label: fatal line: $(cat "$err")"
}

# Holder 1: the service itself.
tf_start first
first=$TF_PID
tf_wait_port "$first"
check_second_start "behind-service"
kill "$first"
wait "$first" 2>/dev/null || true

# Holder 2: an IPv4-only listener.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("0.0.0.0", 8080))
s.listen()
print("ready", flush=True)
time.sleep(30)
' >"$TF_TMP/holder.out" &
TF_PIDS+=($!)
for ((i = 0; i < 100; i++)); do
  grep -qs ready "$TF_TMP/holder.out" && break
  sleep 0.05
done
grep -q ready "$TF_TMP/holder.out" || tf_fail "the IPv4 listener did not start"
check_second_start "behind-ipv4-listener"
