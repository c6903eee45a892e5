# The unit's capability set is enough, and each of its capabilities is needed: the binary runs as
# an unprivileged user holding exactly those capabilities (ambient, as systemd hands them over)
# over homes and snapshots that belong to another user and only that user may read, in a private
# mount and network namespace. History, download, and restore of an existing and of a deleted
# file all work; without each capability one named thing fails.
source "$(dirname "$0")/../e2e/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run the service as another user"; exit 0; }
tf_enter "$@"

svc=64123  # the service's user: owns nothing below /pravik/run
usr=1001   # the owner of the home and the snapshots
home=/pravik/run/mnt/home/u1
s1=/pravik/run/data/snapshot/u1.1
s2=/pravik/run/data/snapshot/u1.2
mkdir -p "$home/docs" "$s1/home/docs" "$s2/home/docs"
printf 'first\n' >"$s1/home/docs/a.txt"
printf 'first\nsecond\n' >"$s2/home/docs/a.txt"
printf 'first\nsecond\nlive\n' >"$home/docs/a.txt"
touch -d '2026-01-01 10:00' "$s1/home/docs/a.txt"
touch -d '2026-01-02 10:00' "$s2/home/docs/a.txt"
cp -p "$s1/home/docs/a.txt" "$s1/home/docs/gone.txt"
chown -R "$usr:$usr" /pravik/run/mnt/home/u1 "$s1" "$s2"
chmod -R go-rwx "$home" "$s1" "$s2"
chmod 755 /pravik/run /pravik/run/mnt /pravik/run/mnt/home /pravik/run/data /pravik/run/data/snapshot

# The binary from a directory the service's user may enter.
chmod 755 "$TF_TMP"
cp "$TIDEFOLD_BIN" "$TF_TMP/tidefold"
chmod 755 "$TF_TMP/tidefold"

# Read from the unit, so that this test follows it.
unit=$(dirname "$0")/../../src/app/tidefold.service
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_//g')
read -ra all <<<"$caps"
[ "${#all[@]}" -gt 0 ] || tf_fail "no AmbientCapabilities in $unit"

# serve CAPS...: the service as $svc holding exactly CAPS, as in the unit.
serve() {
  local list
  list=$(printf '+%s,' "$@")
  list=${list%,}
  [ -n "$list" ] || list=-all
  setpriv --reuid=$svc --regid=$svc --clear-groups --no-new-privs \
    --inh-caps="-all${list:+,$list}" --ambient-caps="-all${list:+,$list}" \
    --bounding-set="-all${list:+,$list}" -- "$TF_TMP/tidefold" \
    >"$TF_TMP/svc.out" 2>"$TF_TMP/svc.err" </dev/null &
  TF_PID=$!
  TF_PIDS+=("$TF_PID")
  tf_wait_port "$TF_PID"
}
stop() {
  kill -TERM "$TF_PID"
  tf_wait_exit "$TF_PID"
}
restore() {
  tf_get http://127.0.0.1:8080/api/restore -H 'X-QZ-User-ID: u1' \
    --data-binary "{\"target_file\":\"$1\",\"snapshot_name\":\"$2\"}"
}
owner() { stat -c '%u:%g %a' "$1"; }

# With the unit's set.
serve "${all[@]}"
tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt' -H 'X-QZ-User-ID: u1'
tf_expect "history: status" "$TF_STATUS" 200
tf_expect "history: versions" "$(grep -o '"snapshot":' "$TF_TMP/body" | wc -l)" 3
grep -q '+second' "$TF_TMP/body" || tf_fail "history: no diff between the snapshot copies: $(cat "$TF_TMP/body")"
tf_get 'http://127.0.0.1:8080/api/download?file=docs/a.txt&snapshot=u1.1' -H 'X-QZ-User-ID: u1'
tf_expect "download: status" "$TF_STATUS" 200
tf_expect "download: bytes" "$(cat "$TF_TMP/body")" first
restore docs/a.txt u1.2
tf_expect "restore existing: status" "$TF_STATUS" 200
tf_expect "restore existing: bytes" "$(cat "$home/docs/a.txt")" "$(printf 'first\nsecond')"
tf_expect "restore existing: owner and mode kept" "$(owner "$home/docs/a.txt")" "$usr:$usr 600"
restore docs/gone.txt u1.1
tf_expect "restore deleted: status" "$TF_STATUS" 200
tf_expect "restore deleted: owner and mode" "$(owner "$home/docs/gone.txt")" "$usr:$usr 644"
stop
tf_expect "stop: exit status" "$TF_RC" 0

# Without each one: what fails.
for cap in "${all[@]}"; do
  rest=()
  for c in "${all[@]}"; do [ "$c" == "$cap" ] || rest+=("$c"); done
  printf 'live\n' >"$home/docs/a.txt"
  chown "$usr:$usr" "$home/docs/a.txt"
  rm -f "$home/docs/gone.txt"
  serve "${rest[@]}"
  case $cap in
    dac_read_search)
      # diff runs with this one alone, and reads the older snapshot copy itself.
      tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt' -H 'X-QZ-User-ID: u1'
      tf_expect "without $cap: history status" "$TF_STATUS" 200
      grep -q '+second' "$TF_TMP/body" && tf_fail "without $cap: diff still read the older copy"
      echo "ok: without $cap the diff between snapshot copies is missing" ;;
    dac_override)
      restore docs/a.txt u1.1
      tf_expect "without $cap: restore" "$TF_STATUS $(cat "$TF_TMP/body")" \
        "500 {\"error\":\"Restore failed: open $home/docs/a.txt: permission denied\"}"
      tf_expect "without $cap: live file kept" "$(cat "$home/docs/a.txt")" live ;;
    chown)
      restore docs/gone.txt u1.1
      tf_expect "without $cap: restore of a deleted file" "$TF_STATUS $(cat "$TF_TMP/body")" \
        "500 {\"error\":\"Restore failed: chown $home/docs/gone.txt: operation not permitted\"}"
      [ -e "$home/docs/gone.txt" ] && tf_fail "without $cap: a file owned by the service was left"
      echo "ok: without $cap nothing is left behind" ;;
    *) tf_fail "no case for capability $cap" ;;
  esac
  stop
done
