# Idle connections cannot take the descriptors that requests need: with more clients than the
# process may hold descriptors, accepting pauses while a reserve is left, and a history asked on
# a connection already accepted still walks, opens and runs its diffs.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
mkdir -p "$home"
for v in 1 2 3; do
  mkdir -p "/pravik/run/data/snapshot/u1.$v/home"
  seq "$v" 100 >"/pravik/run/data/snapshot/u1.$v/home/f.txt"
  touch -d "2020-01-0$v" "/pravik/run/data/snapshot/u1.$v/home/f.txt"
done
echo live >"$home/f.txt"

# Hard and soft (the service raises its soft limit to the hard one at start), in the child only.
bash -c 'ulimit -n 200 && exec "$0"' "$TIDEFOLD_BIN" >"$TF_TMP/main.out" 2>"$TF_TMP/main.err" </dev/null &
TF_PID=$!
TF_PIDS+=("$TF_PID")
tf_wait_port "$TF_PID"

python3 - <<'PY' || tf_fail "a history on an accepted connection failed"
import socket, time
first = socket.create_connection(("127.0.0.1", 8080), timeout=10)
first.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
# The page may come in several segments: read it whole, or its tail is taken for the next reply.
page = b""
while b"\r\n\r\n" not in page:
    page += first.recv(65536)
head, body = page.split(b"\r\n\r\n", 1)
assert head.startswith(b"HTTP/1.1 200"), "the first connection was not served"
length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
while len(body) < length:
    body += first.recv(65536)
assert len(body) == length, (len(body), length)
# Far more idle connections than the limit: the surplus waits in the listen backlog.
idle = [socket.create_connection(("127.0.0.1", 8080), timeout=5) for _ in range(300)]
time.sleep(0.5)
first.sendall(b"GET /api/history?file=f.txt HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\n\r\n")
reply = b""
while b"\r\n0\r\n\r\n" not in reply and not reply.endswith(b"]\n"):
    b = first.recv(65536)
    if not b:
        break
    reply += b
head = reply.split(b"\r\n", 1)[0]
assert head == b"HTTP/1.1 200 OK", head
assert b"[Diff unavailable" not in reply, reply[:300]
assert reply.count(b'"snapshot"') == 4, reply[:300]
for s in idle:
    s.close()
PY
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service exited: $(cat "$TF_TMP/main.err")"
