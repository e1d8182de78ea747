#!/usr/bin/env bash
# The push of a sync pass: every event of a real tm-server (100,000 and
# 1,000,000 by default, BENCH_SIZES) copied through the client into an empty
# staging file. The yardstick in the same run: a bare libsqlite3 copy of the
# same rows into a fresh file of the same schema, in one transaction.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
drv="$build/bench/sync-copy/bench-sync-copy"
sizes=${BENCH_SIZES:-"100000 1000000"}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] && [ -x "$drv" ] || { echo "no $bin or $drv; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

. "$here/../server.sh"
status=0
for n in $sizes; do
  start_server "$bin" TMPDIR="$work"
  python3 "$here/../http-transfer/make_doc.py" "$n" "$work/doc.json"
  curl -fs -o /dev/null -H 'Content-Type: application/json' --data-binary @"$work/doc.json" "$url/api/0/import"
  rm -f "$work/doc.json"
  # The progress lines go to standard output; the figures to standard error.
  "$drv" "$port" "$n" "$work" 2>&1 >/dev/null || status=1
  kill -INT "$srv"; wait "$srv" 2>/dev/null || true; srv=
  rm -rf "$work/data" "$work/config" "$work"/*.db*
done
exit $status
