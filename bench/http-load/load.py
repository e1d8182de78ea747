#!/usr/bin/env python3
"""Heartbeat latency while heavy reads run, over HTTP.

One database with a bucket of COUNT events is filled once; then each tm-server
binary given is started on it in turn (interleaved, ROUNDS rounds) and, while
EXPORTS exports of the big bucket and QUERIES queries over all of it run in a
loop, heartbeats are sent one after another and their latency recorded.
Prints p50, p99 and max per binary per round, then the medians.

  load.py [--count N] [--rounds R] [--seconds S] [--exports E] [--queries Q] BIN [BIN...]
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, threading, time
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tmbench import Server  # noqa: E402


def fill(srv, n):
    srv.request("POST", "/api/0/buckets/big", {"id": "big", "type": "currentwindow", "client": "bench", "hostname": "h"})
    t0 = 1_600_000_000
    batch = 5000
    for i in range(0, n, batch):
        evs = [{"timestamp": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t0 + 10 * j)) + "Z", "duration": 9.0,
                "data": {"app": f"app{j % 17}", "title": f"title {j % 1013} of a window"}} for j in range(i, min(n, i + batch))]
        srv.request("POST", "/api/0/buckets/big/events", evs)
    srv.request("POST", "/api/0/buckets/hb", {"id": "hb", "type": "bench", "client": "bench", "hostname": "h"})

QUERY = {"timeperiods": ["2000-01-01T00:00:00+00:00/2100-01-01T00:00:00+00:00"],
         "query": ['events = query_bucket("big");', 'RETURN = sum_durations(merge_events_by_keys(events, ["app"]));']}

def measure(srv, seconds, exports, queries):
    stop = threading.Event()
    # The heavy clients are curl processes, so that reading their large
    # replies never holds up this process's heartbeat client.
    def heavy(path, body):
        cmd = ["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{srv.port}{path}"]
        if body:
            cmd[4:4] = ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        while not stop.is_set():
            if subprocess.run(cmd).returncode != 0:
                print("heavy request failed:", path, file=sys.stderr); time.sleep(0.5)
    threads = [threading.Thread(target=heavy, args=("/api/0/buckets/big/export", None)) for _ in range(exports)]
    threads += [threading.Thread(target=heavy, args=("/api/0/query/?cache=off", QUERY)) for _ in range(queries)]
    for t in threads: t.start()
    time.sleep(1.0)  # let the heavy ones get going
    lat = []
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=120)
    end = time.monotonic() + seconds
    k = 0
    while time.monotonic() < end:
        k += 1
        body = json.dumps({"timestamp": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_700_000_000 + k)) + "Z",
                           "duration": 1.0, "data": {"app": "bench"}})
        t = time.perf_counter()
        c.request("POST", "/api/0/buckets/hb/heartbeat?pulsetime=60", body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse(); r.read()
        lat.append((time.perf_counter() - t) * 1000)
        if r.status != 200: raise RuntimeError(f"heartbeat {r.status}")
        time.sleep(0.005)
    stop.set()
    for t in threads: t.join()
    lat.sort()
    return lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))], lat[-1], len(lat)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--exports", type=int, default=1)
    ap.add_argument("--queries", type=int, default=4)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("bins", nargs="+")
    a = ap.parse_args()
    home = tempfile.mkdtemp()
    try:
        srv = Server(a.bins[0], home, a.workers)
        t = time.monotonic(); fill(srv, a.count); srv.stop()
        print(f"filled {a.count:,} events in {time.monotonic() - t:.0f} s; {a.exports} export(s), {a.queries} queries "
              f"in a loop, heartbeats one at a time, {a.workers} HTTP workers")
        res = {b: [] for b in a.bins}
        for r in range(a.rounds):
            for b in a.bins:
                srv = Server(b, home, a.workers)
                try:
                    p50, p99, mx, n = measure(srv, a.seconds, a.exports, a.queries)
                finally:
                    srv.stop()
                res[b].append((p50, p99, mx))
                print(f"round {r + 1} {b}: heartbeat p50 {p50:.1f} ms, p99 {p99:.1f} ms, max {mx:.1f} ms ({n} sent)", flush=True)
        for b in a.bins:
            med = [statistics.median(x[i] for x in res[b]) for i in range(3)]
            print(f"median {b}: p50 {med[0]:.1f} ms, p99 {med[1]:.1f} ms, max {med[2]:.1f} ms")
    finally:
        shutil.rmtree(home, ignore_errors=True)

if __name__ == "__main__":
    main()
