# Sourced first by the benchmarks that run the real binary: picks the binary to measure (the
# script's first argument, default build/tidefold) and brings in the end-to-end helpers, whose
# tf_enter runs the benchmark in a private mount and network namespace. Sets root, the checkout.
root=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")
TIDEFOLD_BIN=$(realpath "${1:-$root/build/tidefold}")
export TIDEFOLD_BIN
[ -x "$TIDEFOLD_BIN" ] || { echo "no binary at $TIDEFOLD_BIN; build first" >&2; exit 1; }
source "$root/tests/e2e/lib.sh"

# Starts nginx, the anchor of the file-serving benchmarks, on port 8082 with its prefix in $1 and
# $2 as its root. $3 adds lines to the http block, $4 to the server block.
bench_nginx() {
  local dir=$1 www=$2 httpExtra=${3:-} serverExtra=${4:-}
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  scgi_temp_path $dir/scgi;
  uwsgi_temp_path $dir/uwsgi;
  $httpExtra
  server {
    listen 8082 reuseport;
    root $www;
    $serverExtra
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e stderr </dev/null &
  TF_PIDS+=($!)
  tf_wait_port $! 8082
}
