# Clients that go away in the middle of a large download, by closing or by resetting the
# connection, through the real binary: the service goes on serving (a write to a closed socket
# must not end the process).
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot/u1.1/home
mkdir -p "$home" "$snap"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$home/big.bin"
cp "$home/big.bin" "$snap/big.bin"

tf_start main
tf_wait_port "$TF_PID"

python3 - <<'PY' || tf_fail "the clients could not run"
import socket, struct

for i in range(40):
    snapshot = "u1.1" if i % 2 else "Current+%28Now%29"
    s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    s.sendall(("GET /api/download?file=big.bin&snapshot=%s HTTP/1.1\r\nHost: x\r\n"
               "X-QZ-User-ID: u1\r\n\r\n" % snapshot).encode())
    got = 0
    while got < 65536:
        b = s.recv(65536)
        if not b:
            break
        got += len(b)
    if i % 4 < 2:
        # A reset instead of an orderly close.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
PY
sleep 0.5
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service ended: $(cat "$TF_TMP/main.err")"
tf_get 'http://127.0.0.1:8080/api/download?file=big.bin&snapshot=Current+%28Now%29' \
  -H 'X-QZ-User-ID: u1'
tf_expect "a whole download afterwards" "$TF_STATUS $(cmp -s "$TF_TMP/body" "$home/big.bin" && echo same)" "200 same"
