#!/usr/bin/env bash
# GET /api/0/info under wrk at 1, 8 and 64 connections, beside nginx serving
# the same reply bytes as a static file with the same worker count.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
duration=${BENCH_DURATION:-5s}
workers=${BENCH_WORKERS:-4}
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "wrk and nginx are needed (scripts/install-bench-deps.sh)"; exit 1; }

. "$(dirname "$0")/../server.sh"
chmod 755 "$work"
start_server "$bin" TM_HTTP_WORKERS="$workers"

nport=$(free_port)
mkdir -p "$work/www/api/0"
curl -fs "http://127.0.0.1:$port/api/0/info" >"$work/www/api/0/info"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"
sleep 0.3

rate() { wrk -t "$2" -c "$2" -d "$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
printf "%-12s %14s %14s %8s\n" connections "tm-server r/s" "nginx r/s" ratio
for c in 1 8 64; do
  t=$(rate "http://127.0.0.1:$port/api/0/info" "$c")
  n=$(rate "http://127.0.0.1:$nport/api/0/info" "$c")
  awk -v c="$c" -v t="$t" -v n="$n" 'BEGIN { printf "%-12s %14s %14s %8.2f\n", c, t, n, t / n }'
done
