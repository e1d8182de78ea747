#!/usr/bin/env bash
# `tm-sync status` over a sync folder with BENCH_FILES (3) peer staging files
# of BENCH_EVENTS (1,000,000) events each, beside the sqlite3 command line
# running the same per-bucket summary query on the same files in the same
# run. The doctor adds only layout to that query, so the aim is at least 0.8
# of the command line's speed (status time at most 1.25 times its time).
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
sync_bin="$build/tm-sync/tm-sync"
files=${BENCH_FILES:-3}
events=${BENCH_EVENTS:-1000000}
runs=${BENCH_RUNS:-5}
[ -x "$bin" ] && [ -x "$sync_bin" ] || { echo "no $bin or $sync_bin; build optimised first (make bench)"; exit 1; }
command -v sqlite3 >/dev/null && command -v curl >/dev/null || { echo "sqlite3 and curl are needed"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin" TMPDIR="$work"
env_home=(env HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" LOG_LEVEL=warn
  TM_SYNC_DIR="$work/sync")

# A real staging file as tm-sync writes it: one push of one bucket.
curl -fs -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"type":"currentwindow","client":"bench","hostname":"bench"}' "$url/api/0/buckets/window_bench"
curl -fs -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '[{"timestamp":"2026-01-01T00:00:00Z","duration":1,"data":{"app":"a"}}]' "$url/api/0/buckets/window_bench/events"
"${env_home[@]}" "$sync_bin" --port "$port" sync --mode push >/dev/null
template=$(find "$work/sync" -name sync.db | head -1)
[ -n "$template" ] || { echo "FAULT: the push made no staging file"; exit 1; }

# Peer files: the template's schema, its bucket renamed, then the events in
# one transaction (one minute apart, 2024 on).
for i in $(seq "$files"); do
  f="$work/sync/peer$i/dev-peer-$i/sync.db"
  mkdir -p "$(dirname "$f")"
  cp "$template" "$f"
  sqlite3 "$f" >/dev/null <<SQL
PRAGMA journal_mode=DELETE;
UPDATE buckets SET name = 'window_peer$i', hostname = 'peer$i';
DELETE FROM events;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $events)
INSERT INTO events (bucketrow, starttime, endtime, data)
SELECT (SELECT id FROM buckets), 1704067200000000000 + i * 60000000000,
       1704067200000000000 + i * 60000000000 + 30000000000, '{"app":"editor","title":"file ' || (i % 97) || '"}'
FROM n;
COMMIT;
VACUUM;
SQL
done
ls -l "$work"/sync/peer*/*/sync.db | awk '{ printf "peer file %s: %d bytes\n", $NF, $5 }'

query="SELECT buckets.name, buckets.hostname,
                    COUNT(events.id),
                    MAX(events.endtime)
             FROM buckets
             LEFT JOIN events ON events.bucketrow = buckets.id
             GROUP BY buckets.id"

now() { date +%s.%N; }
best_status= ; best_cli=
for _ in $(seq "$runs"); do
  t0=$(now)
  "${env_home[@]}" "$sync_bin" --port "$port" status >"$work/status.txt"
  t1=$(now)
  for f in "$work"/sync/peer*/*/sync.db; do sqlite3 -readonly "$f" "$query" >>"$work/cli.txt"; done
  t2=$(now)
  s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  c=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
  best_status=$(awk -v a="${best_status:-$s}" -v b="$s" 'BEGIN { print (b < a ? b : a) }')
  best_cli=$(awk -v a="${best_cli:-$c}" -v b="$c" 'BEGIN { print (b < a ? b : a) }')
done
grep -q "events: $events " "$work/status.txt" || { echo "FAULT: status did not count the events"; cat "$work/status.txt"; exit 1; }
total=$((files * events))
awk -v t="$best_cli" -v n="$total" -v f="$files" 'BEGIN { printf "sqlite3 summary query, %d files, %d events   %7.3f s\n", f, n, t }'
awk -v t="$best_status" 'BEGIN { printf "tm-sync status (whole run, server up)          %7.3f s\n", t }'
awk -v s="$best_status" -v c="$best_cli" \
  'BEGIN { r = c / s; printf "status speed / sqlite3 speed: %.2f (aim at least 0.8): %s\n", r, (r >= 0.8 ? "met" : "NOT met") }'
