# Downloads while the process runs out of descriptors: the real binary under a small
# RLIMIT_NOFILE (set from outside with prlimit) with many clients at once. Every reply is either
# the right bytes or a clean 500; a connection the process cannot take yet waits or is dropped,
# and accepting goes on. Afterwards every request succeeds again and no descriptor is left behind.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot
mkdir -p "$home/docs"
# Copies a few levels down, beside other users' trees: each walk holds a descriptor per level.
for i in 1 2 3 4 5 6; do
  d=$snap/daily/week$i/u1.$i/home/docs
  mkdir -p "$d" "$snap/daily/week$i/u2.$i/home/docs"
  head -c $((20000 + i)) /dev/urandom >"$d/a.bin"
done
head -c 30000 /dev/urandom >"$home/docs/a.bin"

tf_start main
tf_wait_port "$TF_PID"
curl -sS --max-time 5 -o /dev/null -H 'X-QZ-User-ID: u1' \
  'http://127.0.0.1:8080/api/download?file=docs/a.bin&snapshot=u1.1' || tf_fail "warm-up"
fds() { find "/proc/$TF_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
before=$(fds)
# Room for a handful of requests at once, far fewer than the clients below.
limit=$((before + 12))
prlimit --pid "$TF_PID" --nofile="$limit:$limit"

python3 - "$home" "$snap" <<'PY' || tf_fail "a download failed in a way it must not"
import glob, http.client, sys, threading, time

home, snap = sys.argv[1], sys.argv[2]
want = {"Current (Now)": open(home + "/docs/a.bin", "rb").read()}
for path in glob.glob(snap + "/daily/week*/u1.*/home/docs/a.bin"):
    want[path.split("/")[-4]] = open(path, "rb").read()
names = sorted(want)
deadline = time.monotonic() + 20  # bounded: no new request starts after this
stats = {"ok": 0, "500": 0, "dropped": 0, "bad": 0}
bad = []
lock = threading.Lock()

def client(n):
    for k in range(8):
        if time.monotonic() > deadline:
            return
        name = names[(n + k) % len(names)]
        query = "/api/download?file=docs/a.bin&snapshot=" + name.replace(" ", "+").replace(
            "(", "%28").replace(")", "%29")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
            conn.request("GET", query, headers={"X-QZ-User-ID": "u1"})
            r = conn.getresponse()
            body = r.read()
            conn.close()
        except (OSError, http.client.HTTPException):
            # Not taken in time, or closed: the server could not hold the connection.
            with lock:
                stats["dropped"] += 1
            continue
        with lock:
            if r.status == 200 and body == want[name]:
                stats["ok"] += 1
            elif r.status == 500 and body == b"500 Internal Server Error\n":
                stats["500"] += 1
            else:
                stats["bad"] += 1
                bad.append("%s: %d %r" % (name, r.status, body[:80]))

threads = [threading.Thread(target=client, args=(n,)) for n in range(48)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("under the limit: %(ok)d whole, %(500)d clean 500s, %(dropped)d dropped, %(bad)d wrong" % stats)
for b in bad[:10]:
    print("wrong:", b)
sys.exit(0 if stats["bad"] == 0 and stats["ok"] > 0 else 1)
PY
kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service exited: $(cat "$TF_TMP/main.err")"

# Still under the same limit, one request at a time: every one succeeds.
for name in u1.1 u1.4 'Current+%28Now%29' u1.6; do
  for i in 1 2 3; do
    tf_get "http://127.0.0.1:8080/api/download?file=docs/a.bin&snapshot=$name" -H 'X-QZ-User-ID: u1'
    [ "$TF_STATUS" == 200 ] || tf_fail "after the burst, $name: status $TF_STATUS"
  done
done
cmp -s "$TF_TMP/body" "$snap/daily/week6/u1.6/home/docs/a.bin" || tf_fail "after the burst: wrong bytes"
echo "ok: every download succeeds after the burst"

# Closed connections linger for a moment (drained before the close); then the count is back.
for ((i = 0; i < 50; i++)); do
  [ "$(fds)" -le "$before" ] && break
  sleep 0.1
done
tf_expect "descriptors after the burst" "$(fds)" "$before"
