#!/usr/bin/env python3
"""Latency on other connections while one long write runs, over HTTP.

For each long write (replace N events by id, bulk delete of ids, a large
settings value, deleting a large bucket, importing a large bucket) a fresh
tm-server is started and seeded; then INFO connections loop on
GET /api/0/info, HEARTBEATS connections send heartbeats to buckets of their
own, and one connection loops on GET /api/0/buckets/, each client in a process
of its own so that no client waits for another. The long write is sent once;
only requests sent while it ran count. Prints, per write: its own time, the
max of the info replies, the p99 and max of the heartbeats and the max of the
bucket listings.

  long_writes.py [--workers W] [--scale F] [--only NAME,...] BIN
"""
import argparse, glob, http.client, json, multiprocessing as mp, os, shutil, sqlite3, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tmbench import Server  # noqa: E402

T0 = 1_600_000_000


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + "Z"


def events(n, first=0, tag="a"):
    return [{"timestamp": stamp(T0 + 10 * j), "duration": 9.0,
             "data": {"app": f"app{j % 17}", "title": f"{tag} title {j % 1013} of a window"}} for j in range(first, first + n)]


def bucket(srv, bid):
    srv.request("POST", f"/api/0/buckets/{bid}", {"id": bid, "type": "bench", "client": "bench", "hostname": "h"})


def fill(srv, bid, n, batch=50_000):
    """Stores n events; their ids in order."""
    ids = []
    for i in range(0, n, batch):
        stored = json.loads(srv.request("POST", f"/api/0/buckets/{bid}/events", events(min(batch, n - i), i)))
        ids += [e["id"] for e in stored]
    return ids


def client(kind, port, index, stop, out):
    """Loops one kind of request on one kept connection; (sent at, seconds) pairs."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    samples = []
    t = T0 + 10_000_000 + index * 1_000_000
    while not stop.is_set():
        if kind == "info":
            method, path, body = "GET", "/api/0/info", None
        elif kind == "buckets":
            method, path, body = "GET", "/api/0/buckets/", None
        else:
            t += 1
            method, path = "POST", f"/api/0/buckets/hb{index}/heartbeat?pulsetime=60"
            body = json.dumps({"timestamp": stamp(t), "duration": 0, "data": {"app": "a", "title": "t"}})
        sent = time.monotonic()
        try:
            c.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
            r = c.getresponse(); r.read()
            samples.append((sent, time.monotonic() - sent, r.status != 200))
        except (OSError, http.client.HTTPException):
            # Closed without a reply: counted as failed, with the time it took.
            samples.append((sent, time.monotonic() - sent, True))
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        if kind == "heartbeat":
            time.sleep(0.005)  # a watcher's pace is far slower; this keeps the writer's queue honest
    out.put((kind, samples))
    c.close()


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))] if xs else float("nan")


def purged(home):
    """Waits until no deleted bucket's events are left in the database file."""
    db = glob.glob(home + "/data/**/*.db", recursive=True)[0]
    while True:
        c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        left = c.execute("SELECT count(*) FROM buckets WHERE substr(name, 1, 1) = char(31)").fetchone()[0]
        c.close()
        if left == 0: return
        time.sleep(0.05)


def run_case(binary, workers, name, seed, write, info_n, hb_n):
    home = tempfile.mkdtemp(prefix="tm-long-writes-")
    try:
        srv = Server(binary, home, workers)
        for i in range(hb_n):
            bucket(srv, f"hb{i}")
        ctx = seed(srv)
        stop, out = mp.Event(), mp.Queue()
        kinds = [("info", i) for i in range(info_n)] + [("heartbeat", i) for i in range(hb_n)] + [("buckets", 0)]
        procs = [mp.Process(target=client, args=(k, srv.port, i, stop, out)) for k, i in kinds]
        for p in procs: p.start()
        time.sleep(1.0)
        start = time.monotonic()
        write(srv, ctx)
        answered = time.monotonic() - start
        if name.startswith("delete"):
            purged(home)  # the events go after the answer: measured until they are gone
        took = time.monotonic() - start
        time.sleep(0.3)
        stop.set()
        got = {"info": [], "heartbeat": [], "buckets": []}
        failed = 0
        for _ in procs:
            kind, samples = out.get()
            got[kind] += [lat for sent, lat, bad in samples if start <= sent <= start + took]
            failed += sum(1 for sent, lat, bad in samples if bad and start <= sent <= start + took)
        for p in procs: p.join()
        srv.stop()
        ms = lambda v: f"{v * 1000:,.0f}"
        print(f"{name:<34} {answered:6.2f} s ({took:.2f} s)  info max {ms(max(got['info'], default=float('nan'))):>6} ms"
              f"  heartbeat p99 {ms(p99(got['heartbeat'])):>6} ms max {ms(max(got['heartbeat'], default=float('nan'))):>6} ms"
              f"  buckets max {ms(max(got['buckets'], default=float('nan'))):>6} ms"
              f"  ({len(got['info'])} info, {len(got['heartbeat'])} heartbeats, {failed} failed)", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=None)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--info", type=int, default=30)
    ap.add_argument("--heartbeats", type=int, default=8)
    ap.add_argument("binary")
    a = ap.parse_args()
    n = lambda v: max(1, int(v * a.scale))

    def seed_replace(srv):
        bucket(srv, "big")
        return fill(srv, "big", n(100_000))

    def replace(srv, ids):
        evs = events(len(ids), 0, "b")
        for e, i in zip(evs, ids): e["id"] = i
        srv.request("POST", "/api/0/buckets/big/events", evs)

    def seed_bulk(srv):
        bucket(srv, "big")
        return fill(srv, "big", n(10_000))

    def bulk(srv, ids):
        srv.request("POST", "/api/0/buckets/big/events/delete", {"ids": ids})

    def settings(srv, _):
        srv.request("POST", "/api/0/settings/big", "x" * n(50_000_000))

    def seed_delete(srv):
        bucket(srv, "big")
        fill(srv, "big", n(1_000_000))

    def delete(srv, _):
        srv.request("DELETE", "/api/0/buckets/big")

    def seed_import(srv):
        b = {"id": "imported", "created": stamp(T0), "type": "bench", "client": "bench", "hostname": "h",
             "data": {}, "events": events(n(500_000))}
        return json.dumps({"buckets": {"imported": b}})

    def do_import(srv, doc):
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=600)
        c.request("POST", "/api/0/import", body=doc, headers={"Content-Type": "application/json"})
        r = c.getresponse(); data = r.read(); c.close()
        if r.status >= 300: raise RuntimeError(f"import: {r.status} {data[:200]!r}")

    cases = [("replace", f"replace {n(100_000):,} by id", seed_replace, replace),
             ("bulk", f"bulk delete of {n(10_000):,} ids", seed_bulk, bulk),
             ("settings", f"{n(50_000_000) / 1e6:g} MB settings write", lambda s: None, settings),
             ("delete", f"delete a {n(1_000_000):,}-event bucket", seed_delete, delete),
             ("import", f"import {n(500_000):,} events", seed_import, do_import)]
    only = set(filter(None, a.only.split(",")))
    print(f"# {a.binary}, TM_HTTP_WORKERS={a.workers if a.workers is not None else 'default'}, "
          f"{a.info} info connections, {a.heartbeats} heartbeat connections", flush=True)
    for key, name, seed, write in cases:
        if not only or key in only:
            run_case(a.binary, a.workers, name, seed, write, a.info, a.heartbeats)


if __name__ == "__main__":
    main()
