#!/usr/bin/env bash
# `tm-sync dedupe --dry-run` over one synced bucket of BENCH_EVENTS
# (1,000,000) events, 1% of them exact copies, beside the server's own
# export of the same bucket (GET /api/0/buckets/<id>/export) in the same run.
# Both read every event once over HTTP; the aim is at least 0.5 of the
# export's events per second.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
sync_bin="$build/tm-sync/tm-sync"
events=${BENCH_EVENTS:-1000000}
runs=${BENCH_RUNS:-3}
[ -x "$bin" ] && [ -x "$sync_bin" ] || { echo "no $bin or $sync_bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin" TMPDIR="$work"
env_home=(env HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" LOG_LEVEL=warn)

bucket="window_peer-synced-from-peer"
copies=$((events / 100))
curl -fs -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"type":"currentwindow","client":"bench","hostname":"peer"}' "$url/api/0/buckets/$bucket"
# Distinct events one minute apart from 2024 on, then copies of the first
# ones, posted in chunks of 100,000.
python3 - "$events" "$copies" "$work/chunk" <<'PY'
import datetime, json, sys
total, copies, prefix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
distinct = total - copies
base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
def event(i):
    t = (base + datetime.timedelta(minutes=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {"timestamp": t, "duration": 30, "data": {"app": "editor", "title": "file %d" % (i % 97)}}
ids = list(range(distinct)) + list(range(copies))
for n, start in enumerate(range(0, total, 100000)):
    with open("%s.%03d.json" % (prefix, n), "w") as f:
        json.dump([event(i) for i in ids[start:start + 100000]], f)
PY
for f in "$work"/chunk.*.json; do
  curl -fs -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @"$f" "$url/api/0/buckets/$bucket/events"
  rm -f "$f"
done

now() { date +%s.%N; }
best_dedupe= ; best_export=
for _ in $(seq "$runs"); do
  t0=$(now)
  "${env_home[@]}" "$sync_bin" --port "$port" dedupe --dry-run >"$work/dedupe.txt"
  t1=$(now)
  curl -fs -o "$work/export.json" "$url/api/0/buckets/$bucket/export"
  t2=$(now)
  d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  e=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
  best_dedupe=$(awk -v a="${best_dedupe:-$d}" -v b="$d" 'BEGIN { print (b < a ? b : a) }')
  best_export=$(awk -v a="${best_export:-$e}" -v b="$e" 'BEGIN { print (b < a ? b : a) }')
done
grep -q "^$bucket: $events event(s), $copies duplicate(s) \[dry-run, not deleted\]$" "$work/dedupe.txt" ||
  { echo "FAULT: dedupe did not count the events and copies"; cat "$work/dedupe.txt"; exit 1; }
awk -v t="$best_export" -v n="$events" 'BEGIN { printf "export of the bucket, %d events       %7.3f s  %10.0f events/s\n", n, t, n / t }'
awk -v t="$best_dedupe" -v n="$events" 'BEGIN { printf "tm-sync dedupe --dry-run (whole run)   %7.3f s  %10.0f events/s\n", t, n / t }'
awk -v d="$best_dedupe" -v e="$best_export" \
  'BEGIN { r = e / d; printf "dedupe events/s / export events/s: %.2f (aim at least 0.5): %s\n", r, (r >= 0.5 ? "met" : "NOT met") }'
