# The snapshot tree's root missing, unreadable, and swapped for another tree again and again
# while walks run, against the real binary running as nobody (root would read any mode). Replies
# stay 200, or the 404 for a version whose copy cannot be found at that moment; nothing hangs,
# the process keeps serving, and every restore leaves the live file whole: one of the copies.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

run=/pravik/run
snap=$run/data/snapshot
other=$run/data/other # the tree swapped in
home=$run/mnt/home/u1
mkdir -p "$home/docs" "$run/bin"
printf 'live\n' >"$home/docs/a.txt"
chown -R 65534:65534 "$home"

# tree DIR TAG: u1's copies u1.1 to u1.3 of docs/a.txt, among a few thousand directories of other
# users, so that a walk takes long enough for swaps to land in the middle of it.
tree() {
  local i
  for i in 1 2 3; do
    mkdir -p "$1/u1.$i/home/docs"
    for ((l = 0; l < 50 * i; l++)); do echo "$2 version $i line $l"; done >"$1/u1.$i/home/docs/a.txt"
  done
  mkdir -p "$1"/g{01..30}/w{01..40}.1/home/docs
}
tree "$snap" A
tree "$other" B

cp "$TIDEFOLD_BIN" "$run/bin/tidefold"
chmod 755 "$run/bin/tidefold"
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$run/bin/tidefold" \
  >"$TF_TMP/main.out" 2>"$TF_TMP/main.err" </dev/null &
TF_PID=$!
TF_PIDS+=("$TF_PID")
tf_wait_port "$TF_PID"

url=http://127.0.0.1:8080
user=(-H 'X-QZ-User-ID: u1')
# nothing_found LABEL: the root cannot be walked, so only the live version can be found.
nothing_found() {
  tf_get "$url/api/history?file=docs/a.txt" "${user[@]}"
  tf_expect "$1: history" "$TF_STATUS $(cat "$TF_TMP/body")" "200 []"
  tf_get "$url/api/download?file=docs/a.txt&snapshot=u1.1" "${user[@]}"
  tf_expect "$1: download" "$TF_STATUS $(cat "$TF_TMP/body")" "404 File not found"
  tf_get "$url/api/download?file=docs/a.txt&snapshot=Current+%28Now%29" "${user[@]}"
  tf_expect "$1: live download" "$TF_STATUS $(cat "$TF_TMP/body")" "200 live"
  tf_get "$url/api/restore" "${user[@]}" -d '{"target_file":"docs/a.txt","snapshot_name":"u1.1"}'
  tf_expect "$1: restore" "$TF_STATUS $(cat "$TF_TMP/body")" \
    '404 {"error":"Source snapshot not found"}'
  tf_expect "$1: live file unchanged" "$(cat "$home/docs/a.txt")" live
}

mv "$snap" "$run/data/away"
nothing_found "missing root"
mv "$run/data/away" "$snap"

chmod 700 "$snap"
nothing_found "unreadable root"
chmod 755 "$snap"

fds() { find "/proc/$TF_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
before=$(fds)

python3 - "$snap" "$other" "$home/docs/a.txt" <<'PY' || tf_fail "a reply or the live file was wrong"
import ctypes, http.client, json, os, sys, threading, time

snap, other, live = sys.argv[1:4]
data = os.path.dirname(snap)
copies = {open(os.path.join(t, "u1.2/home/docs/a.txt"), "rb").read() for t in (snap, other)}
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
deadline = time.monotonic() + 4.0  # bounded: every loop below ends by then
stats = {"swaps": 0, "histories": 0, "downloads": 0, "gone": 0, "restored": 0, "not found": 0}
bad = []
lock = threading.Lock()

def fail(what):
    with lock:
        bad.append(what)

def swap():
    # In turn: the root renamed away and back (missing for a moment), the other tree renamed into
    # its place, and the two exchanged in one step.
    i = 0
    while time.monotonic() < deadline:
        i += 1
        if i % 3 == 0:
            os.rename(snap, data + "/away")
            time.sleep(0.001)
            os.rename(data + "/away", snap)
        elif i % 3 == 1:
            os.rename(snap, data + "/away")
            os.rename(other, snap)
            os.rename(data + "/away", other)
        elif libc.renameat2(AT_FDCWD, snap.encode(), AT_FDCWD, other.encode(), RENAME_EXCHANGE):
            raise OSError(ctypes.get_errno(), "renameat2")
        time.sleep(0.002)
    with lock:
        stats["swaps"] = i

def call(conn, method, target, body=None):
    conn.request(method, target, body=body, headers={"X-QZ-User-ID": "u1"})
    r = conn.getresponse()
    return r.status, r.read()

def client(kind):
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    try:
        while time.monotonic() < deadline:
            if kind == "history":
                status, body = call(conn, "GET", "/api/history?file=docs/a.txt")
                names = [v["snapshot"] for v in json.loads(body)] if status == 200 else None
                if names is None or not set(names) <= {"u1.1", "u1.2", "u1.3", "Current (Now)"}:
                    fail("history %d %r" % (status, body[:100]))
                with lock:
                    stats["histories"] += 1
            elif kind == "download":
                status, body = call(conn, "GET", "/api/download?file=docs/a.txt&snapshot=u1.2")
                if status == 200 and body in copies:
                    key = "downloads"
                elif status == 404 and body == b"File not found\n":
                    key = "gone"
                else:
                    fail("download %d %r" % (status, body[:100]))
                    continue
                with lock:
                    stats[key] += 1
            else:
                before = open(live, "rb").read()
                status, body = call(conn, "POST", "/api/restore",
                                    json.dumps({"target_file": "docs/a.txt", "snapshot_name": "u1.2"}))
                after = open(live, "rb").read()
                # This thread alone writes the file: what it holds now is what this restore left.
                if status == 200 and after in copies:
                    key = "restored"
                elif status == 404 and body == b'{"error":"Source snapshot not found"}\n' and after == before:
                    key = "not found"
                else:
                    fail("restore %d %r, live file %r" % (status, body[:100], after[:40]))
                    continue
                with lock:
                    stats[key] += 1
    except (OSError, http.client.HTTPException, ValueError) as e:
        fail("%s: %r" % (kind, e))
    finally:
        conn.close()

threads = [threading.Thread(target=swap)]
threads += [threading.Thread(target=client, args=(k,)) for k in ("history", "history", "download", "download", "restore")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("swaps %(swaps)d; histories %(histories)d; downloads %(downloads)d whole, %(gone)d not found; "
      "restores %(restored)d done, %(not found)d not found" % stats)
for b in bad[:10]:
    print("wrong:", b)
sys.exit(0 if not bad and stats["swaps"] > 100 and stats["histories"] > 0 and stats["restored"] > 0 else 1)
PY

kill -0 "$TF_PID" 2>/dev/null || tf_fail "the service exited: $(cat "$TF_TMP/main.err")"
tf_get "$url/api/history?file=docs/a.txt" "${user[@]}"
tf_expect "after the swaps: history" "$TF_STATUS $(grep -o '"snapshot":"[^"]*"' "$TF_TMP/body" | wc -l)" "200 4"
for ((i = 0; i < 50; i++)); do
  [ "$(fds)" -le "$before" ] && break
  sleep 0.1
done
tf_expect "descriptors after the swaps" "$(fds)" "$before"
