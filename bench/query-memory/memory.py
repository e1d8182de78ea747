#!/usr/bin/env python3
"""Peak resident memory of tm-server answering one large query.

One database with a bucket of COUNT events is filled once (as in http-load);
then each tm-server binary given is started on it in turn (interleaved,
ROUNDS rounds), answers one query over the whole bucket, and its peak
resident set (VmHWM of /proc/<pid>/status, less what it held before the
query) is recorded. Two queries: the bucket's events returned as they are,
and a summary (merge_events_by_keys, then sum_durations). Prints each run,
then the medians.

  memory.py [--count N] [--rounds R] BIN [BIN...]
"""
import argparse, os, shutil, statistics, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http-load"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from load import fill  # noqa: E402
from tmbench import Server, status_kb  # noqa: E402

PERIOD = ["2000-01-01T00:00:00+00:00/2100-01-01T00:00:00+00:00"]
QUERIES = {
    "events": ['events = query_bucket("big");', "RETURN = events;"],
    "summary": ['events = query_bucket("big");', 'RETURN = sum_durations(merge_events_by_keys(events, ["app"]));'],
}

def one(binary, home, name):
    srv = Server(binary, home, 4)
    try:
        before = status_kb(srv.proc.pid, "VmRSS")
        t = time.monotonic()
        reply = srv.request("POST", "/api/0/query/?cache=off", {"timeperiods": PERIOD, "query": QUERIES[name]})
        secs = time.monotonic() - t
        peak = status_kb(srv.proc.pid, "VmHWM")
    finally:
        srv.stop()
    return (peak - before) / 1024, secs, len(reply)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("bins", nargs="+")
    a = ap.parse_args()
    home = tempfile.mkdtemp()
    try:
        srv = Server(a.bins[0], home, 4)
        t = time.monotonic(); fill(srv, a.count); srv.stop()
        print(f"filled {a.count:,} events in {time.monotonic() - t:.0f} s", flush=True)
        res = {(b, q): [] for b in a.bins for q in QUERIES}
        for r in range(a.rounds):
            for q in QUERIES:
                for b in a.bins:
                    mb, secs, size = one(b, home, q)
                    res[(b, q)].append((mb, secs))
                    print(f"round {r + 1} {q} {b}: peak growth {mb:.0f} MB, {secs:.2f} s, reply {size:,} bytes", flush=True)
        for q in QUERIES:
            for b in a.bins:
                xs = res[(b, q)]
                print(f"median {q} {b}: peak growth {statistics.median(x[0] for x in xs):.0f} MB "
                      f"({min(x[0] for x in xs):.0f}-{max(x[0] for x in xs):.0f}), "
                      f"{statistics.median(x[1] for x in xs):.2f} s")
    finally:
        shutil.rmtree(home, ignore_errors=True)

if __name__ == "__main__":
    main()
