#!/usr/bin/env bash
# The summary query's reply (366 KB, the week of 20,000 events of
# bench/http-query) answered from the query cache, under wrk at 1, 8 and 64
# connections, beside nginx with the same worker count serving the same reply
# bytes as a static file. nginx gets the same POST requests, body and all:
# its static files refuse POST with 405, so `error_page 405 =200 $uri`
# answers them with the file (an internal redirect, as a GET of the file).
# A second build directory, when given, runs in the same rounds (the build
# before, for comparison). Rounds interleave every target at each connection
# count; the medians come at the end.
#   run.sh [BUILD [OTHER_BUILD]]   BENCH_ROUNDS (5), BENCH_DURATION (5s),
#   BENCH_WORKERS (4; "default" leaves the server and nginx at the core count),
#   BENCH_CONNECTIONS ("1 8 64")
set -euo pipefail
build=${1:-build/release}
other=${2:-}
duration=${BENCH_DURATION:-5s}
workers=${BENCH_WORKERS:-4}
rounds=${BENCH_ROUNDS:-5}
conns=${BENCH_CONNECTIONS:-1 8 64}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build" $other; do
  [ -x "$b/tm-server/tm-server" ] || { echo "no $b/tm-server/tm-server; build optimised first (make bench)"; exit 1; }
done
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v python3 >/dev/null ||
  { echo "wrk, nginx and python3 are needed (scripts/install-bench-deps.sh)"; exit 1; }

. "$here/../server.sh"
chmod 755 "$work"
worker_env=()
[ "$workers" != default ] && worker_env=(TM_HTTP_WORKERS="$workers")

. "$here/../http-query/targets.sh"
# Once, to fill the cache; every request of the run is then a hit.
fill_cache() {  # name
  curl -fs -o "$work/$1/reply.json" -H 'Content-Type: application/json' \
    --data-binary @"$work/$1/body.json" "${urls[$1]}/api/0/query"
}
start_target ours "$build"
fill_cache ours
if [ -n "$other" ]; then
  start_target before "$other"
  fill_cache before
fi
if [ -n "$other" ] && ! cmp -s "$work/ours/reply.json" "$work/before/reply.json"; then
  echo "FAULT: the two builds reply with different bytes"
  exit 1
fi
echo "reply of $(stat -c %s "$work/ours/reply.json") bytes; $workers workers; $rounds rounds of $duration"

nport=$(free_port)
mkdir -p "$work/www/api/0"
cp "$work/ours/reply.json" "$work/www/api/0/query"
chmod -R a+rX "$work/www"
nworkers=$workers
[ "$workers" = default ] && nworkers=auto
cat >"$work/nginx.conf" <<CONF
worker_processes $nworkers;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    error_page 405 =200 \$uri;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"
sleep 0.3
urls[nginx]="http://127.0.0.1:$nport"
names+=(nginx)
curl -fs -H 'Content-Type: application/json' --data-binary @"$work/ours/body.json" \
  -o "$work/nginx-reply.json" "${urls[nginx]}/api/0/query"
cmp -s "$work/nginx-reply.json" "$work/ours/reply.json" || { echo "FAULT: nginx does not serve the reply bytes"; exit 1; }

status=0
rate() {  # name connections -> requests per second; fails the run on errors
  local out="$work/wrk.txt" t=$(( $2 < 8 ? $2 : 8 )) path=/api/0/query
  wrk -t "$t" -c "$2" -d "$duration" -s "$here/post.lua" "${urls[$1]}" -- "$work/ours/body.json" "$path" >"$out"
  if grep -q "Socket errors\|Non-2xx" "$out"; then
    echo "FAULT: failed requests on $1 at $2 connections" | tee -a "$work/faults" >&2
    sed 's/^/  /' "$out" >&2
  fi
  awk '/Requests\/sec/ {print $2}' "$out"
}

declare -A runs
for r in $(seq "$rounds"); do
  for c in $conns; do
    line="round $r, $c connections:"
    for n in "${names[@]}"; do
      v=$(rate "$n" "$c")
      runs[$n,$c]="${runs[$n,$c]:-} $v"
      line="$line $n $v"
    done
    echo "$line"
  done
done

echo "medians (req/s) and ours/nginx (the median of the per-round ratios):"
for c in $conns; do
  line=$(printf "%4s connections:" "$c")
  for n in "${names[@]}"; do line="$line $(printf "%s %.0f" "$n" "$(echo "${runs[$n,$c]}" | median)")"; done
  read -ra o <<<"${runs[ours,$c]}"
  read -ra g <<<"${runs[nginx,$c]}"
  ratios=""
  for i in "${!o[@]}"; do ratios="$ratios $(awk -v a="${o[$i]}" -v b="${g[$i]}" 'BEGIN { printf "%.2f", a / b }')"; done
  echo "$line  ratio$ratios -> $(echo "$ratios" | median)"
done
[ -s "$work/faults" ] && status=1
exit $status
