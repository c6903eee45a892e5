# Running out of file descriptors is temporary: with more clients than the process may hold
# descriptors, accept fails with EMFILE; once they leave, the service must serve again, not have
# died or stopped accepting.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

# Hard and soft (the service raises its soft limit to the hard one at start), in the child only.
bash -c 'ulimit -n 64 && exec "$0"' "$TIDEFOLD_BIN" >"$TF_TMP/main.out" 2>"$TF_TMP/main.err" </dev/null &
TF_PID=$!
TF_PIDS+=("$TF_PID")
tf_wait_port "$TF_PID"

python3 - <<'PY'
import socket, time
# 150 connections against a limit of 64: the surplus waits in the listen backlog while accept
# keeps failing.
socks = [socket.create_connection(("127.0.0.1", 8080), timeout=5) for _ in range(150)]
time.sleep(0.5)
for s in socks:
    s.close()
PY

ok=0
for ((i = 0; i < 50; i++)); do
  status=$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' http://127.0.0.1:8080/) || true
  [ "$status" == 200 ] && ok=1 && break
  sleep 0.1
done
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service exited: $(cat "$TF_TMP/main.err")"
tf_expect "GET / after descriptor exhaustion" "$ok" 1
