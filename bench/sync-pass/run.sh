#!/usr/bin/env bash
# A sync pass with nothing new (mode both, one peer) over BENCH_BUCKETS (10)
# buckets of BENCH_EVENTS (20,000) events from the last week, beside
# GET /api/0/export of the same server in the same run. The pass reads the
# week four times (the peer's file and the server's pulled buckets, the
# server's own buckets and the staging file); the aim is at most 4 times the
# export of the server's own buckets.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
driver="$build/bench/sync-pass/bench-sync-pass"
buckets=${BENCH_BUCKETS:-10}
events=${BENCH_EVENTS:-20000}
passes=${BENCH_PASSES:-5}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] && [ -x "$driver" ] || { echo "no $bin or $driver; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin" TMPDIR="$work"

python3 "$here/make_doc.py" "$buckets" "$events" "$work/doc.json"
curl -fs -o /dev/null -H 'Content-Type: application/json' --data-binary @"$work/doc.json" "$url/api/0/import"

# Best of three downloads of the server's own buckets.
export_time() {
  local best=
  for _ in 1 2 3; do
    t=$(curl -fs -o "$work/export.json" -w '%{time_total}' "$url/api/0/export")
    best=$(awk -v a="${best:-$t}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  done
  echo "$best"
}
own=$(export_time)
total=$((buckets * events))
awk -v t="$own" -v n="$total" 'BEGIN { printf "GET /api/0/export, own buckets (%d events)  %8.3f s\n", n, t }'

out=$(env HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" LOG_LEVEL=warn \
  "$driver" "$port" "$work/sync" "$buckets" "$events" "$passes" | tr '\r' '\n' | grep -v '^(\|^$' || true)
echo "$out" | grep -v '^PASS_SECONDS'
pass=$(echo "$out" | awk '/^PASS_SECONDS/ { print $2 }')
[ -n "$pass" ] || { echo "FAULT: no pass time"; exit 1; }
both=$(export_time)
awk -v t="$both" -v n="$((2 * total))" 'BEGIN { printf "GET /api/0/export after the pull (%d events) %8.3f s\n", n, t }'
awk -v p="$pass" -v e="$own" 'BEGIN { r = p / e; printf "pass / export of own buckets: %.2f (aim at most 4): %s\n", r, (r <= 4 ? "met" : "NOT met") }'
echo "$out" | grep -q FAULT && exit 1 || exit 0
