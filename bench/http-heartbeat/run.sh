#!/usr/bin/env bash
# Heartbeats over HTTP: wrk posts heartbeats to 8 buckets at 8 and 64
# connections, with GET /api/0/info on the same server in the same run as the
# yardstick. Afterwards every bucket must hold one event whose duration
# covers every acknowledged heartbeat, and no request may have failed.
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

status=0
# One round: fresh buckets (deleted and created again), a seed heartbeat at
# `base` in each, then wrk with `threads` threads over `conns` connections.
round() {
  local conns=$1 threads=8 base=$2
  for k in 0 1 2 3 4 5 6 7; do
    curl -fs -X DELETE "$url/api/0/buckets/bench-hb-$k" >/dev/null 2>&1 || true
    curl -fs -H 'Content-Type: application/json' -d \
      "{\"id\":\"bench-hb-$k\",\"type\":\"bench\",\"client\":\"wrk\",\"hostname\":\"bench\"}" \
      "$url/api/0/buckets/bench-hb-$k" >/dev/null
    curl -fs -H 'Content-Type: application/json' -d \
      "{\"timestamp\":\"$(date -u -d "@$base" +%Y-%m-%dT%H:%M:%SZ)\",\"duration\":1.0,\"data\":{\"app\":\"bench\",\"title\":\"Editor - main.cpp\"}}" \
      "$url/api/0/buckets/bench-hb-$k/heartbeat?pulsetime=60" >/dev/null
  done
  wrk -t "$threads" -c "$conns" -d "$duration" -s "$here/heartbeat.lua" "$url" -- "$base" >"$work/hb-$conns.txt"
  wrk -t "$threads" -c "$conns" -d "$duration" "$url/api/0/info" >"$work/info-$conns.txt"
  local hb info
  hb=$(awk '/Requests\/sec/ {print $2}' "$work/hb-$conns.txt")
  info=$(awk '/Requests\/sec/ {print $2}' "$work/info-$conns.txt")
  # The loss check: thread k's heartbeats lie at base+1 .. base+sent; the k
  # replies it got prove at least `ok` of them stored, so the merged event
  # lasts at least ok+1 s (the seed's second included) and at most sent+1 s.
  python3 - "$work/hb-$conns.txt" "$url" "$conns" "$hb" "$info" <<'PY' || status=1
import json, re, sys, urllib.request
out, url, conns, hb, info = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
text = open(out).read()
errors = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", re.search(r"^errors .*$", text, re.M).group(0)))
threads = [(int(b), int(s), int(o)) for b, s, o in re.findall(r"bucket bench-hb-(\d) sent=(\d+) ok=(\d+)", text)]
total = 0.0
faults = []
if any(errors.values()):
    faults.append(f"failed requests: {errors}")
if re.search(r"Non-2xx", text):
    faults.append("non-2xx replies")
for b, sent, ok in threads:
    events = json.load(urllib.request.urlopen(f"{url}/api/0/buckets/bench-hb-{b}/events"))
    dur = sum(e["duration"] for e in events)
    total += dur
    if len(events) != 1:
        faults.append(f"bench-hb-{b}: {len(events)} events, expected 1")
    if not (ok + 1 <= dur <= sent + 1):
        faults.append(f"bench-hb-{b}: duration {dur} s outside [{ok + 1}, {sent + 1}]")
acked = sum(o for _, _, o in threads)
print(f"{conns:>11} {hb:>14,.0f} {info:>14,.0f} {hb / info:>7.2f}   acked {acked:,}, stored {total:,.0f} s in 8 events")
for f in faults:
    print("   FAULT:", f)
sys.exit(1 if faults else 0)
PY
}

printf "%11s %14s %14s %7s\n" connections "heartbeat r/s" "info r/s" ratio
now=$(date +%s)
round 8 $((now - 86400 * 30))
round 64 $((now - 86400 * 20))

ds="$build/bench/datastore-heartbeat/bench-datastore-heartbeat"
if [ -x "$ds" ]; then
  echo "datastore heartbeats through the handle, same machine, for the ratio:"
  "$ds" 200000 "$work" | sed 's/^/  /'
fi
exit $status
