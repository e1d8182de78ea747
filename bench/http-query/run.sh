#!/usr/bin/env bash
# POST /api/0/query with the summary query (query_bucket, flood,
# filter_keyvals, merge by keys, categorise with 30 rules, sum_durations)
# over one week of 20,000 window events, under wrk at 1 and 8 connections:
# cold (?cache=off, the query language runs every time) and cached (the
# period ended long ago, so the reply comes from the query cache). Beside it,
# in the same run: GET /api/0/info on the same server, and the in-process
# query benchmark as the yardstick of the cold figure. A cached small result
# (the summed durations alone) shows the route's cost without the reply's
# 366 KB.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
duration=${BENCH_DURATION:-5s}
workers=${BENCH_WORKERS:-4}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v wrk >/dev/null && command -v curl >/dev/null && command -v python3 >/dev/null ||
  { echo "wrk, curl and python3 are needed (scripts/install-bench-deps.sh)"; exit 1; }

. "$(dirname "$0")/../server.sh"
# "default" leaves the worker count to the server (the core count).
if [ "$workers" = default ]; then start_server "$bin"; else start_server "$bin" TM_HTTP_WORKERS="$workers"; fi

# The bucket, its events and the request body, as the in-process benchmark
# builds them.
python3 "$here/seed.py" "$url" "$work/body.json"

status=0
rate() {  # path connections -> requests per second; fails the run on errors
  local out="$work/wrk.txt" t=$(( $2 < 8 ? $2 : 8 ))
  if [ "$1" = info ]; then
    wrk -t "$t" -c "$2" -d "$duration" "$url/api/0/info" >"$out"
  else
    wrk -t "$t" -c "$2" -d "$duration" -s "$here/query.lua" "$url" -- "$work/${3:-body}.json" "$1" >"$out"
  fi
  local failed=0
  grep -q "Socket errors\|Non-2xx" "$out" && failed=1
  [ "$1" != info ] && ! grep -q "^non200 0$" "$out" && failed=1
  if [ "$failed" = 1 ]; then
    # rate runs in a subshell: the fault is kept in a file for the exit code.
    echo "FAULT: failed requests on $1 at $2 connections" | tee -a "$work/faults" >&2
    sed 's/^/  /' "$out" >&2
  fi
  awk '/Requests\/sec/ {print $2}' "$out"
}

printf "%11s %10s %12s %12s %12s %12s %12s\n" connections "cold r/s" "cold ms/req" "cached r/s" \
  "small r/s" "info r/s" "cached/info"
for c in 1 8; do
  cold=$(rate "/api/0/query/?cache=off" "$c")
  cached=$(rate "/api/0/query/" "$c")
  small=$(rate "/api/0/query/" "$c" body-small)
  info=$(rate info "$c")
  awk -v c="$c" -v a="$cold" -v b="$cached" -v s="$small" -v i="$info" \
    'BEGIN { printf "%11s %10.1f %12.1f %12.0f %12.0f %12.0f %6.2f %5.2f\n", c, a, 1000 * c / a, b, s, i, b / i, s / i }'
done
echo "(cached/info: the summary reply, then the small one)"
[ -s "$work/faults" ] && status=1

yard="$build/bench/query-run/bench-query-run"
if [ -x "$yard" ]; then
  echo "the same query in process (tm_query::query on a reader), for the cold figure:"
  "$yard" 20000 7 | grep -E "^events|^summary query" | sed 's/^/  /'
fi
exit $status
