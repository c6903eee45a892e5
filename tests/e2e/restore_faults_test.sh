# Restores onto a file system that is full, then read-only, through the real binary: each fails
# with a 500 naming the reason, and the live file keeps its bytes.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=/pravik/run/mnt/home/u1
snap=/pravik/run/data/snapshot/u1.1/home
mkdir -p "$home" "$snap"
# A home of its own, small enough that the snapshot copy cannot fit twice.
mount -t tmpfs -o size=256k tmpfs "$home"
trap 'umount -l "$home"; tf_cleanup' EXIT
printf 'live bytes\n' >"$home/a.txt"
head -c 200000 /dev/urandom >"$snap/a.txt"
head -c 100000 /dev/zero >"$home/filler"
before=$(sha256sum <"$home/a.txt")

tf_start main
tf_wait_port "$TF_PID"

restore() {
  tf_get http://127.0.0.1:8080/api/restore -H 'X-QZ-User-ID: u1' \
    -d '{"target_file":"a.txt","snapshot_name":"u1.1"}'
}

restore
tf_expect "full: status" "$TF_STATUS" 500
grep -q '"error":"Restore failed: [a-z]* /pravik/run/mnt/home/u1/a.txt: no space left on device"' \
  "$TF_TMP/body" || tf_fail "full: body $(cat "$TF_TMP/body")"
tf_expect "full: live file unchanged" "$(sha256sum <"$home/a.txt")" "$before"

rm "$home/filler"
mount -o remount,ro "$home"
restore
tf_expect "read-only: status" "$TF_STATUS" 500
tf_expect "read-only: body" "$(cat "$TF_TMP/body")" \
  '{"error":"Restore failed: open /pravik/run/mnt/home/u1/a.txt: read-only file system"}'
tf_expect "read-only: live file unchanged" "$(sha256sum <"$home/a.txt")" "$before"

mount -o remount,rw "$home"
restore
tf_expect "room again: status" "$TF_STATUS" 200
cmp -s "$home/a.txt" "$snap/a.txt" || tf_fail "room again: live file is not the snapshot copy"
