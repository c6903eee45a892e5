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

# A reply with a body, whose head leaves with it: what the machine takes for a request now.
with_body = "/api/download?file=one.txt&snapshot=Current+%28Now%29"
for target in ["/api/download?file=empty.txt&snapshot=u1.1",
               "/api/download?file=empty.txt&snapshot=Current+%28Now%29",
               "/api/download?file=one.txt&snapshot=u1.1"]:
    times, base = [], []
    for _ in range(5):
        for t, into in ((target, times), (with_body, base)):
            took, status = fetch(t)
            assert status == b"HTTP/1.1 200 OK", (t, status)
            into.append(took)
    median, usual = statistics.median(times), statistics.median(base)
    # A delayed acknowledgement would hold the head back about 40-200 ms more than a reply with a
    # body takes; measured beside such replies, a slow or loaded machine does not count.
    assert median < usual + 0.03, "%s: head after %.0f ms, a reply with a body after %.0f ms" % (
        target, median * 1000, usual * 1000)
PY
