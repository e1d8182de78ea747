#!/usr/bin/env bash
# Export and import over HTTP with 1,000,000 events (BENCH_EVENTS): the
# import of an export document (POST /api/0/import), the download of every
# bucket (GET /api/0/export) and of the CSV, and a second import of the
# downloaded document, which must add nothing. Yardsticks in the same run:
# the datastore's heartbeat rate through its handle and the datastore's own
# export of the same database in process.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
events=${BENCH_EVENTS:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin" TMPDIR="$work"

python3 "$here/make_doc.py" "$events" "$work/doc.json"
mb=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1e6)" "$work/doc.json")
status=0
count() { curl -fs "$url/api/0/buckets/bench-transfer/events/count"; }

t=$(curl -fs -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' --data-binary @"$work/doc.json" "$url/api/0/import")
n=$(count)
[ "$n" = "$events" ] || { echo "FAULT: $n events stored after the import, expected $events"; status=1; }
awk -v n="$events" -v t="$t" -v mb="$mb" 'BEGIN { printf "import (JSON body, %.0f MB)   %8.2f s %12.0f events/s\n", mb, t, n / t }'
import_rate=$(awk -v n="$events" -v t="$t" 'BEGIN { print n / t }')

t=$(curl -fs -o "$work/export.json" -w '%{time_total}' "$url/api/0/export")
size=$(stat -c %s "$work/export.json")
awk -v n="$events" -v t="$t" -v s="$size" 'BEGIN { printf "download JSON (%.0f MB)       %8.2f s %12.0f events/s %8.1f MB/s\n", s / 1e6, t, n / t, s / 1e6 / t }'
t=$(curl -fs -o "$work/export.csv" -w '%{time_total}' "$url/api/0/buckets/bench-transfer/export/csv")
size=$(stat -c %s "$work/export.csv")
awk -v n="$events" -v t="$t" -v s="$size" 'BEGIN { printf "download CSV (%.0f MB)        %8.2f s %12.0f events/s %8.1f MB/s\n", s / 1e6, t, n / t, s / 1e6 / t }'
t=$(curl -fs -o /dev/null -w '%{time_total}' -F "buckets=@$work/export.json" "$url/api/0/import")
n=$(count)
[ "$n" = "$events" ] || { echo "FAULT: $n events after importing the download again, expected $events"; status=1; }
awk -v n="$events" -v t="$t" 'BEGIN { printf "import again (form, all dup)  %8.2f s %12.0f events/s\n", t, n / t }'
# The yardstick: the same database exported by the datastore in process.
kill -INT "$srv"; wait "$srv" 2>/dev/null || true; srv=
db=$(find "$work/data" -name '*.db' | head -1)
ex="$build/bench/http-transfer/bench-http-transfer-export"
if [ -x "$ex" ] && [ -n "$db" ]; then
  echo "datastore export in process, same database, same run, for the ratio:"
  TMPDIR=$work "$ex" "$db" "$events" | sed 's/^/  /'
fi

ds="$build/bench/datastore-heartbeat/bench-datastore-heartbeat"
if [ -x "$ds" ]; then
  echo "datastore heartbeats through the handle, same machine, for the ratio (import $(printf '%.0f' "$import_rate") events/s):"
  "$ds" 200000 "$work" | sed 's/^/  /'
fi
exit $status
