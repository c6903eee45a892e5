# The history endpoint through the real binary: the exact reply for a file with snapshot copies
# (the versions, their timestamps beyond both ends of 64-bit nanoseconds, de-duplication, the diff
# texts), and the JSON error for a request without the user header.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"
export TZ=UTC0

# tmpfs keeps any modification time; ext4 clamps those before 1901.
snap=/pravik/run/data/snapshot
mount -t tmpfs tmpfs "$snap"
trap 'umount -l "$snap" 2>/dev/null || true; tf_cleanup' EXIT
home=/pravik/run/mnt/home/u1
a1=$snap/daily/u1.2026-01-01/home/docs/a.txt
a2=$snap/u1.2026-01-02/docs/a.txt
a3=$snap/u1.2026-01-03/home/docs/a.txt
mkdir -p "$home/docs" "$(dirname "$a1")" "$(dirname "$a2")" "$(dirname "$a3")"
printf 'one\n' >"$a1"
printf 'one\ntwo\n' >"$a2"
printf 'uno\ndos\n' >"$a3" # same size and time as a2: not a version of its own
printf 'one\ntwo\n<three> & more\n' >"$home/docs/a.txt"
touch -d '1600-01-01 00:00:00' "$a1"
touch -d '2026-01-02 10:00:00.25' "$a2" "$a3"
touch -d '2300-01-01 00:00:00' "$home/docs/a.txt"

tf_start main
tf_wait_port "$TF_PID"

tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt' -H 'X-QZ-User-ID: u1'
tf_expect "history: status" "$TF_STATUS" 200
tf_expect "history: type" "$(tf_header Content-Type)" "application/json"

# One entry of the reply (DIFF as JSON escapes it): version NAME TIMESTAMP SIZE DIFF INITIAL LINKNAME
version() {
  printf '{"snapshot":"%s","timestamp":"%s","size":%s,"diff":"%s","is_binary":false,' "$1" "$2" "$3" "$4"
  printf '"is_too_large":false,"is_initial":%s,"download_url":"/api/download?file=docs%%2Fa.txt' "$5"
  printf '\\u0026snapshot=%s"}' "$6"
}
live="$home/docs/a.txt"
devnull=$(stat -c %y /dev/null)
want="[$(version 'Current (Now)' '2300-01-01 00:00:00' 23 \
  "--- $a2\\t2026-01-02 10:00:00.250000000 +0000\\n+++ $live\\t2300-01-01 00:00:00.000000000 +0000\\n@@ -1,2 +1,3 @@\\n one\\n two\\n+\\u003cthree\\u003e \\u0026 more\\n" \
  false 'Current+%28Now%29'),$(version u1.2026-01-02 '2026-01-02 10:00:00' 8 \
  "--- $a1\\t1600-01-01 00:00:00.000000000 +0000\\n+++ $a2\\t2026-01-02 10:00:00.250000000 +0000\\n@@ -1 +1,2 @@\\n one\\n+two\\n" \
  false u1.2026-01-02),$(version u1.2026-01-01 '1600-01-01 00:00:00' 4 \
  "--- /dev/null\\t$devnull\\n+++ $a1\\t1600-01-01 00:00:00.000000000 +0000\\n@@ -0,0 +1 @@\\n+one\\n" \
  true u1.2026-01-01)]"
tf_expect "history: body" "$(cat "$TF_TMP/body")" "$want"
tf_expect "history: one line feed at the end" "$(tail -c 1 "$TF_TMP/body" | od -An -c | tr -d ' ')" '\n'

tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt'
tf_expect "history without user: status" "$TF_STATUS" 400
tf_expect "history without user: type" "$(tf_header Content-Type)" "application/json"
tf_expect "history without user: body" "$(od -c "$TF_TMP/body")" \
  "$(printf '{"error":"Missing X-QZ-User-ID"}\n' | od -c)"
