# The history endpoint through the real binary: a file with snapshot copies answers JSON, and a
# request without the user header gets the JSON error.
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

home=$TF_ROOT/mnt/home/u1
mkdir -p "$home/docs" "$TF_ROOT/data/snapshot/daily/u1.2026-01-01/home/docs" \
  "$TF_ROOT/data/snapshot/u1.2026-01-02/docs"
echo one >"$TF_ROOT/data/snapshot/daily/u1.2026-01-01/home/docs/a.txt"
echo two >"$TF_ROOT/data/snapshot/u1.2026-01-02/docs/a.txt"
echo three >"$home/docs/a.txt"
touch -d '2026-01-01 10:00:00' "$TF_ROOT/data/snapshot/daily/u1.2026-01-01/home/docs/a.txt"
touch -d '2026-01-02 10:00:00' "$TF_ROOT/data/snapshot/u1.2026-01-02/docs/a.txt"

tf_start main
tf_wait_port "$TF_PID"

tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt' -H 'X-QZ-User-ID: u1'
tf_expect "history: status" "$TF_STATUS" 200
tf_expect "history: type" "$(tf_header Content-Type)" "application/json"

tf_get 'http://127.0.0.1:8080/api/history?file=docs/a.txt'
tf_expect "history without user: status" "$TF_STATUS" 400
tf_expect "history without user: type" "$(tf_header Content-Type)" "application/json"
tf_expect "history without user: body" "$(od -c "$TF_TMP/body")" \
  "$(printf '{"error":"Missing X-QZ-User-ID"}\n' | od -c)"
