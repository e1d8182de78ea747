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
start_server "$bin" TM_HTTP_WORKERS="$workers"

# The bucket, its events and the request body, as the in-process benchmark
# builds them.
python3 - "$url" "$work/body.json" <<'PY'
import json, sys, urllib.request
from datetime import datetime, timezone
url, body_path = sys.argv[1], sys.argv[2]
apps = ["code", "firefox", "chrome", "slack", "terminal", "vim", "thunderbird", "spotify", "zoom", "teams",
        "obsidian", "gimp", "inkscape", "libreoffice", "evince", "nautilus", "discord", "signal", "steam", "vlc"]
topics = ["invoice", "roadmap", "standup", "kernel", "parser", "budget", "recipe", "football", "travel", "hiring",
          "design", "backlog", "review", "release", "taxes", "music", "podcast", "lecture", "garden", "chess",
          "poetry", "server", "network", "thesis", "news"]
week_start, week, n = 1714953600, 7 * 86400, 20000

def post(path, doc):
    req = urllib.request.Request(url + path, data=json.dumps(doc).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return r.status, r.read()

def stamp(ns):
    s, frac = divmod(ns, 1_000_000_000)
    return datetime.fromtimestamp(s, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + f".{frac:09d}Z"

post("/api/0/buckets/window_bench-host",
     {"id": "window_bench-host", "type": "currentwindow", "client": "bench", "hostname": "bench-host"})
step = week * 1_000_000_000 // n
events = [{"timestamp": stamp(week_start * 1_000_000_000 + i * step), "duration": (step * 85 // 100) / 1e9,
           "data": {"app": apps[i % 20], "title": f"{topics[(i // 7) % 25]} - notes {(i // 3) % 40} - {apps[i % 20]}"}}
          for i in range(n)]
for i in range(0, n, 1000):
    post("/api/0/buckets/window_bench-host/events", events[i:i + 1000])

rules = "["
for k in range(25):
    rules += ('[["%s", "%s"], {"type": "regex", "regex": "\\b%s\\b", "ignore_case": %s}], '
              % ("Work" if k % 2 else "Personal", topics[k], topics[k], "true" if k % 3 == 0 else "false"))
rules += ('[["Work", "Programming"], {"type": "regex", "regex": "^(code|vim|terminal)$", "select_keys": ["app"]}], '
          '[["Work"], {"type": "regex", "regex": "slack|teams|zoom"}], '
          '[["Media"], {"type": "regex", "regex": "spotify|vlc"}], '
          '[["Media", "Design"], {"type": "regex", "regex": "gimp|inkscape", "priority": 50}], '
          '[["Comms"], {"type": "regex", "regex": "(?<!thunder)bird|discord|signal"}]]')
app_list = "[" + ", ".join('"%s"' % a for a in apps[:15]) + "]"
code = ('events = query_bucket("window_bench-host");\n'
        'events = flood(events);\n'
        'events = filter_keyvals(events, "app", %s);\n'
        'events = merge_events_by_keys(events, ["app", "title"]);\n'
        'events = categorize(events, %s);\n'
        'RETURN = {"duration": sum_durations(events), "events": events};\n') % (app_list, rules)
body = {"timeperiods": ["2024-05-06T00:00:00+00:00/2024-05-13T00:00:00+00:00"], "query": code.split("\n")}
open(body_path, "w").write(json.dumps(body))
# A small result beside it, to tell the reply's size from the route's cost.
small = {"timeperiods": body["timeperiods"], "query": ["RETURN = sum_durations(query_bucket(\"window_bench-host\"));"]}
open(body_path.replace(".json", "-small.json"), "w").write(json.dumps(small))
status, reply = post("/api/0/query/?cache=off", body)
result = json.loads(reply)[0]
print(f"20,000 events posted; the summary query gives {len(result['events'])} events, "
      f"{result['duration']:,.0f} s, a reply of {len(reply):,} bytes")
PY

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
