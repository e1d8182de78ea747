# Posts the week of 20,000 window events to the server at argv[1] and writes
# the summary query's request body to argv[2] (and the small query's beside
# it, "-small" before ".json"). Shared by the query benchmarks.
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
