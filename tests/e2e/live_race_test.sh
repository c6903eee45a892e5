# The live file is checked and read as one: while alice's docs/x.txt is swapped, again and again,
# between a regular file and a link to bob's file (each renamed over it), her history requests
# must never carry a byte of bob's file.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/alice
mkdir -p "$home/docs" /pravik/run/mnt/home/bob /pravik/run/data/snapshot/alice.1/home/docs
printf 'first version\n' >/pravik/run/data/snapshot/alice.1/home/docs/x.txt
for i in $(seq 20); do echo "BOB-PRIVATE-$i"; done >/pravik/run/mnt/home/bob/secret.txt

tf_start main
tf_wait_port "$TF_PID"

python3 - "$home" <<'PY' || tf_fail "a reply carried bob's file, or the race did not run"
import http.client, os, sys, threading, time

home = sys.argv[1]
live = home + "/docs/x.txt"
secret = "/pravik/run/mnt/home/bob/secret.txt"
deadline = time.monotonic() + 3.0  # bounded: every loop below ends by then
stats = {"replies": 0, "live_diffs": 0, "leaks": 0, "bad": 0}
lock = threading.Lock()

def swap():
    i = 0
    while time.monotonic() < deadline:
        i += 1
        reg, link = f"{home}/docs/.r{i}", f"{home}/docs/.l{i}"
        with open(reg, "w") as f:
            f.write("alice's own text, version %d\n" % i)
        os.replace(reg, live)
        time.sleep(0.0002)  # each state holds for about as long as the other
        os.symlink(secret, link)
        os.replace(link, live)
        time.sleep(0.0002)

def ask():
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    while time.monotonic() < deadline:
        conn.request("GET", "/api/history?file=docs/x.txt", headers={"X-QZ-User-ID": "alice"})
        r = conn.getresponse()
        body = r.read().decode("utf-8", "replace")
        with lock:
            stats["replies"] += 1
            if r.status != 200:
                stats["bad"] += 1
            if "BOB-PRIVATE" in body:
                stats["leaks"] += 1
            if "alice's own text" in body:
                stats["live_diffs"] += 1
    conn.close()

threads = [threading.Thread(target=swap)] + [threading.Thread(target=ask) for _ in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("replies %(replies)d, with the live text %(live_diffs)d, not 200 %(bad)d, "
      "carrying bob's file %(leaks)d" % stats)
sys.exit(0 if stats["leaks"] == 0 and stats["bad"] == 0 and stats["live_diffs"] > 0 else 1)
PY
echo "ok: no reply carried another user's file"
