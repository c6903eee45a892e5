# Stops at random moments during large restores: the first SIGTERM or SIGINT lets a restore that
# writes finish and the process exit 0; a second one right after does not tear a file either.
# Afterwards each live file is either untouched or the whole snapshot copy, never a mix.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot/u1.1/home
mkdir -p "$home" "$snap"
files=(a.bin b.bin c.bin)
# 24 MiB each, old and new differing in every block, so a torn file shows wherever it tears.
for f in "${files[@]}"; do
  head -c $((24 * 1024 * 1024)) /dev/zero | tr '\0' 'L' >"$TF_TMP/$f.live"
  head -c $((24 * 1024 * 1024)) /dev/zero | tr '\0' 'S' >"$snap/$f"
done

untouched=0
restored=0
rounds=12
for ((round = 1; round <= rounds; round++)); do
  for f in "${files[@]}"; do cp "$TF_TMP/$f.live" "$home/$f"; done
  tf_start "round$round"
  tf_wait_port "$TF_PID"
  # Even rounds send a second signal soon after the first.
  python3 - "$TF_PID" "$round" "${files[@]}" <<'PY'
import http.client, json, os, random, signal, sys, threading, time

pid, round_no, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
rng = random.Random(round_no)

def restore(name):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=20)
        body = json.dumps({"target_file": name, "snapshot_name": "u1.1"})
        conn.request("POST", "/api/restore", body, {"X-QZ-User-ID": "u1"})
        conn.getresponse().read()
    except OSError:
        pass  # cut by the stop: the file must still be whole

threads = [threading.Thread(target=restore, args=(f,), daemon=True) for f in files]
for t in threads:
    t.start()
    time.sleep(rng.uniform(0, 0.05))
time.sleep(rng.uniform(0, 0.4))
os.kill(pid, signal.SIGINT if round_no % 3 == 0 else signal.SIGTERM)
if round_no % 2 == 0:
    time.sleep(rng.uniform(0, 0.05))
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
for t in threads:
    t.join(25)
PY
  tf_wait_exit "$TF_PID"
  [ "$TF_RC" -eq 0 ] || tf_fail "round $round: exit status $TF_RC; stderr: $(cat "$TF_TMP/round$round.err")"
  for f in "${files[@]}"; do
    if cmp -s "$home/$f" "$TF_TMP/$f.live"; then
      untouched=$((untouched + 1))
    elif cmp -s "$home/$f" "$snap/$f"; then
      restored=$((restored + 1))
    else
      tf_fail "round $round: $f is neither the live file nor the snapshot copy ($(stat -c %s "$home/$f") bytes)"
    fi
  done
done
echo "ok: $rounds stops, files untouched $untouched, restored whole $restored, torn 0"
