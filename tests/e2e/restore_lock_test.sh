# Restores of a file that another program holds locked (flock -x): they wait a bounded time and
# answer 409 "file is in use" with the file untouched; a restore whose client left while it waited
# never writes; and snapshot downloads of another user stay quick meanwhile.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

for u in u1 u2; do
  mkdir -p "/pravik/run/mnt/home/$u" "/pravik/run/data/snapshot/$u.1/home"
  printf 'live bytes\n' >"/pravik/run/mnt/home/$u/a.txt"
  printf 'snapshot bytes\n' >"/pravik/run/data/snapshot/$u.1/home/a.txt"
done
live=/pravik/run/mnt/home/u1/a.txt

tf_start main
tf_wait_port "$TF_PID"

# The other program holds the lock until told to let go (at most 30 s).
flock -x "$live" -c "touch '$TF_TMP/locked'; i=0
  while [ \$i -lt 600 ] && [ ! -e '$TF_TMP/unlock' ]; do sleep 0.05; i=\$((i + 1)); done" &
holder=$!
TF_PIDS+=("$holder")
for ((i = 0; i < 200; i++)); do
  [ -e "$TF_TMP/locked" ] && break
  sleep 0.05
done
[ -e "$TF_TMP/locked" ] || tf_fail "the other program did not take the lock"

PYTHONPATH=$(cd "$(dirname "$0")" && pwd) python3 - <<'PY' || tf_fail "restores of a locked file"
import socket, struct, threading, time
from reply import read_reply, whole

body = b'{"target_file":"a.txt","snapshot_name":"u1.1"}'
req = (b"POST /api/restore HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\nContent-Type: application/json\r\n"
       b"Content-Length: %d\r\n\r\n" % len(body)) + body

def restore(out):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=30)
    s.sendall(req)
    # Read by its length: a head that comes on its own also ends with a line feed.
    out.append(read_reply(s, whole))

# One client gives up after a second with a reset: its restore must never write.
leaver = socket.create_connection(("127.0.0.1", 8080), timeout=5)
leaver.sendall(req)
replies = []
threads = [threading.Thread(target=restore, args=(replies,)) for _ in range(12)]
for t in threads:
    t.start()
time.sleep(1)
leaver.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
leaver.close()

# Another user's snapshot downloads meanwhile.
for _ in range(10):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    s.sendall(b"GET /api/download?file=a.txt&snapshot=u2.1 HTTP/1.1\r\nHost: x\r\n"
              b"X-QZ-User-ID: u2\r\nConnection: close\r\n\r\n")
    data = read_reply(s)
    took = time.monotonic() - start
    assert data.startswith(b"HTTP/1.1 200") and data.endswith(b"snapshot bytes\n"), data
    # Far below the 10 s the restores wait, which a download queued behind them would take too.
    assert took < 5, "a download took %.1f s" % took

for t in threads:
    t.join()
busy = [r for r in replies if r.startswith(b"HTTP/1.1 503")]
in_use = [r for r in replies if r.startswith(b"HTTP/1.1 409")]
assert len(busy) + len(in_use) == 12, [r[:40] for r in replies]
assert in_use, "no restore waited"
for r in in_use:
    assert b'"error":"Restore failed: lock /pravik/run/mnt/home/u1/a.txt: file is in use"' in r, r
PY
tf_expect "the locked file untouched" "$(cat "$live")" "live bytes"
# Once the other program lets go, nothing left over writes; a new restore does.
touch "$TF_TMP/unlock"
wait "$holder"
sleep 2
tf_expect "no late write" "$(cat "$live")" "live bytes"
tf_get http://127.0.0.1:8080/api/restore -H 'X-QZ-User-ID: u1' \
  -d '{"target_file":"a.txt","snapshot_name":"u1.1"}'
tf_expect "a restore after the lock" "$TF_STATUS $(cat "$live")" "200 snapshot bytes"
