#!/usr/bin/env bash
# The cold summary query (?cache=off) at 1 and 8 connections, in rounds that
# interleave this build with another (the build before, when given), each on
# a server of its own over the same week of 20,000 events. Prints every run
# and the medians of the 8-to-1 ratio.
#   cold.sh [BUILD [OTHER_BUILD]]   BENCH_ROUNDS (5), BENCH_DURATION (5s),
#   BENCH_WORKERS ("default": the server's own count, the core count; or a number)
set -euo pipefail
build=${1:-build/release}
other=${2:-}
duration=${BENCH_DURATION:-5s}
workers=${BENCH_WORKERS:-default}
rounds=${BENCH_ROUNDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build" $other; do
  [ -x "$b/tm-server/tm-server" ] || { echo "no $b/tm-server/tm-server; build optimised first (make bench)"; exit 1; }
done
command -v wrk >/dev/null && command -v python3 >/dev/null || { echo "wrk and python3 are needed"; exit 1; }

. "$here/../server.sh"
worker_env=()
[ "$workers" != default ] && worker_env=(TM_HTTP_WORKERS="$workers")
. "$here/targets.sh"
start_target ours "$build"
[ -n "$other" ] && start_target before "$other"
echo "workers: $workers ($(nproc) cores); $rounds rounds of $duration"

status=0
rate() {  # name connections -> requests per second
  local out="$work/wrk.txt"
  wrk -t "$2" -c "$2" -d "$duration" -s "$here/query.lua" "${urls[$1]}" -- "$work/ours/body.json" \
    "/api/0/query/?cache=off" >"$out"
  if grep -q "Socket errors\|Non-2xx" "$out" || ! grep -q "^non200 0$" "$out"; then
    echo "FAULT: failed requests on $1 at $2 connections" | tee -a "$work/faults" >&2
    sed 's/^/  /' "$out" >&2
  fi
  awk '/Requests\/sec/ {print $2}' "$out"
}
declare -A ratios one eight
for r in $(seq "$rounds"); do
  line="round $r:"
  for n in "${names[@]}"; do
    a=$(rate "$n" 1)
    b=$(rate "$n" 8)
    x=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
    one[$n]="${one[$n]:-} $a"
    eight[$n]="${eight[$n]:-} $b"
    ratios[$n]="${ratios[$n]:-} $x"
    line="$line  $n 1c $a, 8c $b (${x}x)"
  done
  echo "$line"
done
for n in "${names[@]}"; do
  echo "$n: medians 1 connection $(echo "${one[$n]}" | median) req/s, 8 connections $(echo "${eight[$n]}" | median) req/s;" \
    "8-to-1 ratios${ratios[$n]} -> median $(echo "${ratios[$n]}" | median)x"
done
[ -s "$work/faults" ] && status=1
exit $status
