# The real binary and header fields around every size its parser or containers could limit: a
# name or a value of 65533 to 65537 bytes (a 16-bit length would end there), a folded value, a
# chunked body's trailer, and a header block of 1 MiB minus one and plus one. Each request goes on
# a new connection and is followed by an ordinary request on another, so a request that ended the
# process shows.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

mkdir -p "$TF_ROOT/mnt/home/u1"
tf_start main
tf_wait_port "$TF_PID"

PYTHONPATH=$(cd "$(dirname "$0")" && pwd) python3 - <<'PY' || tf_fail "header size table"
import socket, sys
from reply import read_reply

MAX = 1048576

def ask(data):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    s.sendall(data)
    out = read_reply(s, lambda d: b"\r\n\r\n" in d)
    s.close()
    return out.split(b"\r\n", 1)[0].decode()

def block(fields):
    return b"GET / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"

def value_block(total):  # a block of exactly `total` bytes, one field holding the slack
    head = block(b"V: \r\n")
    return block(b"V: " + b"v" * (total - len(head)) + b"\r\n")

cases = []
for n in range(65533, 65538):
    cases.append((f"name of {n}", block(b"N" * n + b": v\r\n"), "200"))
    cases.append((f"value of {n}", block(b"V: " + b"v" * n + b"\r\n"), "200"))
    cases.append((f"user id of {n}",
                  b"GET /api/history?file=a HTTP/1.1\r\nHost: x\r\nX-QZ-User-ID: " + b"u" * n +
                  b"\r\n\r\n", "200"))
cases += [
    ("folded value of 70000", block(b"X-A: a\r\n " + b"a" * 70000 + b"\r\n"), "200"),
    ("60000 fields", block(b"".join(b"F%d: v\r\n" % i for i in range(60000))), "200"),
    ("trailer of 70000",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
     b"a" * 70000 + b"\r\n\r\n", "200"),
    ("folded trailer of 70000",
     b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\r\n " +
     b"a" * 70000 + b"\r\n\r\n", "200"),
    ("block of 1 MiB - 1", value_block(MAX - 1), "200"),
    ("block of 1 MiB", value_block(MAX), "200"),
    ("block of 1 MiB + 1", value_block(MAX + 1), "431"),
]
failed = 0
for name, data, want in cases:
    got = ask(data)
    after = ask(block(b""))
    ok = got.startswith("HTTP/1.1 " + want) and after.startswith("HTTP/1.1 200")
    print(("ok" if ok else "FAIL") + f": {name}: {got!r}, then {after!r}")
    failed += not ok
sys.exit(1 if failed else 0)
PY

kill -0 "$TF_PID" || tf_fail "the service died"
