# The real binary: its start-up line, the page on both address families, and the router's own
# replies (404 under /api/, 301 for an unclean path).
source "$(dirname "$0")/lib.sh"
tf_enter "$@"

tf_start main
tf_wait_port "$TF_PID"

tf_expect "start-up line" "$(od -c "$TF_TMP/main.out")" \
  "$(printf 'Tidefold running at http://0.0.0.0:8080\n' | od -c)"

for host in 127.0.0.1 '[::1]'; do
  tf_get "http://$host:8080/"
  tf_expect "GET / on $host: status" "$TF_STATUS" 200
  tf_expect "GET / on $host: type" "$(tf_header Content-Type)" "text/html"
  cmp -s "$TF_TMP/body" "${TIDEFOLD_SRC:?}/src/web/index.html" ||
    tf_fail "GET / on $host: body differs from src/web/index.html"
done

tf_get http://127.0.0.1:8080/api/x
tf_expect "GET /api/x: status" "$TF_STATUS" 404
tf_expect "GET /api/x: type" "$(tf_header Content-Type)" "text/plain; charset=utf-8"
tf_expect "GET /api/x: body" "$(od -c "$TF_TMP/body")" "$(printf '404 page not found\n' | od -c)"

tf_get 'http://127.0.0.1:8080//api/history?file=a.txt'
tf_expect "GET //api/history: status" "$TF_STATUS" 301
tf_expect "GET //api/history: location" "$(tf_header Location)" "/api/history?file=a.txt"

kill -0 "$TF_PID" || tf_fail "the service died while serving"
