# A version of 0 bytes answers at once: the head must not wait for body bytes that never come.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot/u1.1/home
mkdir -p "$home" "$snap"
: >"$snap/empty.txt"
: >"$home/empty.txt"
echo live >"$home/one.txt"
: >"$snap/one.txt"

tf_start main
tf_wait_port "$TF_PID"

PYTHONPATH=$(cd "$(dirname "$0")" && pwd) python3 - <<'PY' || tf_fail "a 0-byte body was held back"
import socket, statistics, time
from reply import read_reply

def fetch(target, method="GET"):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    req = ("%s %s HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: u1\r\n\r\n" % (method, target)).encode()
    start = time.monotonic()
    s.sendall(req)
    got = read_reply(s, lambda d: b"\r\n\r\n" in d, 4096)
    took = time.monotonic() - start
    s.close()
    return took, got.split(b"\r\n", 1)[0]

for target in ["/api/download?file=empty.txt&snapshot=u1.1",
               "/api/download?file=empty.txt&snapshot=Current+%28Now%29",
               "/api/download?file=one.txt&snapshot=u1.1"]:
    times = []
    for _ in range(5):
        took, status = fetch(target)
        assert status == b"HTTP/1.1 200 OK", (target, status)
        times.append(took)
    median = statistics.median(times)
    # A delayed acknowledgement would hold the head back about 40-200 ms.
    assert median < 0.03, "%s: head after %.0f ms" % (target, median * 1000)
PY
