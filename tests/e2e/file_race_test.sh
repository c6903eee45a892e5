# Download and restore open the live file once: while alice's docs/x.txt is swapped, again and
# again, between a regular file and a link to bob's file (each renamed over it), no download
# carries a byte of bob's file and no restore writes through the link into it.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/alice
mkdir -p "$home/docs" /pravik/run/mnt/home/bob /pravik/run/data/snapshot/alice.1/home/docs
printf 'alice snapshot text\n' >/pravik/run/data/snapshot/alice.1/home/docs/x.txt
for i in $(seq 20); do echo "BOB-PRIVATE-$i"; done >/pravik/run/mnt/home/bob/secret.txt
bob_before=$(sha256sum </pravik/run/mnt/home/bob/secret.txt)

tf_start main
tf_wait_port "$TF_PID"

python3 - "$home" <<'PY' || tf_fail "a reply carried bob's file, or the race did not run"
import http.client, json, os, sys, threading, time

home = sys.argv[1]
live = home + "/docs/x.txt"
secret = "/pravik/run/mnt/home/bob/secret.txt"
deadline = time.monotonic() + 3.0  # bounded: every loop below ends by then
stats = {"downloads": 0, "alice": 0, "leaks": 0, "restored": 0, "refused": 0, "bad": 0}
lock = threading.Lock()

def swap():
    i = 0
    while time.monotonic() < deadline:
        i += 1
        reg, link = f"{home}/docs/.r{i}", f"{home}/docs/.l{i}"
        with open(reg, "w") as f:
            f.write("alice's own text, version %d\n" % i)
        os.replace(reg, live)
        time.sleep(0.0002)
        os.symlink(secret, link)
        os.replace(link, live)
        time.sleep(0.0002)

def download():
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    while time.monotonic() < deadline:
        conn.request("GET", "/api/download?file=docs/x.txt&snapshot=Current+%28Now%29",
                     headers={"X-QZ-User-ID": "alice"})
        r = conn.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            # A restore shortened the file while it was sent: the server ends the connection
            # rather than pad the reply.
            body = e.partial
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        with lock:
            stats["downloads"] += 1
            if b"BOB-PRIVATE" in body:
                stats["leaks"] += 1
            if r.status == 200 and body.startswith(b"alice"):
                stats["alice"] += 1
            elif r.status not in (200, 403, 404):
                stats["bad"] += 1
    conn.close()

def restore():
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    body = json.dumps({"target_file": "docs/x.txt", "snapshot_name": "alice.1"})
    while time.monotonic() < deadline:
        conn.request("POST", "/api/restore", body=body, headers={"X-QZ-User-ID": "alice"})
        r = conn.getresponse()
        r.read()
        with lock:
            if r.status == 200:
                stats["restored"] += 1
            elif r.status == 500:
                stats["refused"] += 1
            else:
                stats["bad"] += 1
    conn.close()

threads = [threading.Thread(target=f) for f in (swap, download, download, restore)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("downloads %(downloads)d (alice's text %(alice)d, bob's bytes %(leaks)d); restores done "
      "%(restored)d, refused %(refused)d; unexpected statuses %(bad)d" % stats)
sys.exit(0 if stats["leaks"] == 0 and stats["bad"] == 0 and stats["alice"] > 0 else 1)
PY
tf_expect "bob's file unchanged" "$(sha256sum </pravik/run/mnt/home/bob/secret.txt)" "$bob_before"
