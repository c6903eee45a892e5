# Clients that leave before their reply has begun, by closing their side (FIN) or resetting, on
# every endpoint through the real binary: the work of a history or a snapshot download stops and
# its connection ends without a reply; a restore still finishes and answers a half-closed client;
# the service goes on serving.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
mkdir -p "$home"
for v in 1 2 3 4 5 6 7 8 9; do
  mkdir -p "/pravik/run/data/snapshot/u1.$v/home"
  seq "$v" 20000 >"/pravik/run/data/snapshot/u1.$v/home/f.txt"
  touch -d "2020-01-0$v" "/pravik/run/data/snapshot/u1.$v/home/f.txt"
done
echo live >"$home/f.txt"
echo restored >"/pravik/run/data/snapshot/u1.1/home/r.txt"
echo live >"$home/r.txt"

tf_start main
tf_wait_port "$TF_PID"

PYTHONPATH=$(cd "$(dirname "$0")" && pwd) python3 - <<'PY' || tf_fail "clients that leave early"
import socket, struct, time
from reply import read_reply

def leave(target, how, method="GET", body=b""):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    # A snapshot download's walk can end before a close sent after the request is seen: that
    # client's request and close go in one segment, so the server has both before the work.
    if how == "fin" and "snapshot=u1" in target:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\nContent-Length: %d\r\n\r\n"
               % (method, target, len(body))).encode() + body)
    if how == "fin":
        s.shutdown(socket.SHUT_WR)
        data = read_reply(s)
        s.close()
        return data
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return b""

for how in ("fin", "rst"):
    for target in ("/", "/api/history?file=f.txt", "/api/download?file=f.txt&snapshot=u1.2",
                   "/api/download?file=f.txt&snapshot=Current+%28Now%29"):
        got = leave(target, how)
        if how == "fin" and (target.startswith("/api/history") or "u1.2" in target):
            assert got == b"", (how, target, got[:80])
    got = leave("/api/restore", how, "POST", b'{"target_file":"r.txt","snapshot_name":"u1.1"}')
    if how == "fin":
        assert got.startswith(b"HTTP/1.1 200"), got[:80]
time.sleep(0.5)
assert open("/pravik/run/mnt/home/u1/r.txt").read() == "restored\n"
PY
# No diff is left running (the runs of the clients that left end soon after, as the service notices),
# and the service answers.
for ((i = 0; i < 100; i++)); do
  pgrep -P "$TF_PID" >/dev/null || break
  sleep 0.1
done
pgrep -P "$TF_PID" >/dev/null && tf_fail "diff processes still run for clients that left"
tf_get 'http://127.0.0.1:8080/api/history?file=f.txt' -H 'X-QZ-User-ID: u1'
tf_expect "a history afterwards" "$TF_STATUS" 200
