#!/usr/bin/env python3
"""Resident memory and time of GET /api/0/buckets/<id>/events without a limit.

One database with a bucket of COUNT events (an export document imported
once, by the first binary) is served by each tm-server binary given, in turn
(interleaved, ROUNDS rounds), each round in a fresh process. While the
listing downloads, the server's VmRSS is sampled from /proc every few
milliseconds; its peak (VmHWM, reset just before the request) is set against
the resident size before the request. The export of the same bucket is timed
on the same process as the speed yardstick. The listing's bytes are compared
across the binaries once. Then, for the first binary, short listings over
windows of 10, 100 and 1000 events: without a limit (through a staging file)
against limit=1000 (built in memory), same bytes.

  listing.py [--count N] [--rounds R] BIN [BIN...]
"""
import argparse, hashlib, os, shutil, statistics, subprocess, sys, tempfile, threading, time
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tmbench import Server, status_kb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUCKET = "bench-transfer"


def curl(url, out="/dev/null"):
    """(seconds, bytes) of one download; fails on any status but 200."""
    r = subprocess.run(["curl", "-sS", "-o", out, "-w", "%{http_code} %{time_total} %{size_download}", url],
                       capture_output=True, text=True, check=True)
    code, t, size = r.stdout.split()
    if code != "200": raise RuntimeError(f"{url}: {code}")
    return float(t), int(size)


def listing_round(srv):
    pid = srv.proc.pid
    time.sleep(0.5)  # start-up settles
    before = status_kb(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM := VmRSS
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
            time.sleep(0.005)

    t = threading.Thread(target=sample); t.start()
    try:
        secs, size = curl(srv.url(f"/api/0/buckets/{BUCKET}/events"))
    finally:
        done.set(); t.join()
    hwm = status_kb(pid, "VmHWM")
    exp_secs, exp_size = curl(srv.url(f"/api/0/buckets/{BUCKET}/export"))
    return dict(before=before / 1024, hwm=hwm / 1024, sampled=peak[0] / 1024, secs=secs, size=size,
                export_secs=exp_secs, export_size=exp_size)


def short_listings(srv, reps):
    """Per window size: (ms unlimited through the file, ms limit=1000 in memory)."""
    out = []
    # The document's events are 5 s apart from 2024-01-01T00:00:00Z.
    for n in (10, 100, 1000):
        end = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1704067200 + 5 * n - 1))
        base = f"/api/0/buckets/{BUCKET}/events?start=2024-01-01T00:00:00Z&end={end}"
        staged, memory = srv.get(base), srv.get(base + "&limit=1000")
        if staged != memory: raise RuntimeError(f"window of {n}: the two listings differ")
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
        times = {}
        for name, path in (("staged", base), ("memory", base + "&limit=1000")) * 2:
            t0 = time.perf_counter()
            for _ in range(reps):
                c.request("GET", path); r = c.getresponse(); r.read()
                if r.status != 200: raise RuntimeError(f"{path}: {r.status}")
            times.setdefault(name, []).append((time.perf_counter() - t0) / reps * 1000)
        c.close()
        out.append((n, len(staged), min(times["staged"]), min(times["memory"])))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("bins", nargs="+")
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix="tm-bench-listing-")
    try:
        doc = os.path.join(home, "doc.json")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "http-transfer", "make_doc.py"), str(a.count), doc],
                       check=True)
        srv = Server(a.bins[0], home)
        t0 = time.monotonic()
        r = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", "Content-Type: application/json",
                            "--data-binary", "@" + doc, srv.url("/api/0/import")])
        n = int(srv.get(f"/api/0/buckets/{BUCKET}/events/count"))
        srv.stop()
        os.unlink(doc)
        if r.returncode != 0 or n != a.count: raise SystemExit(f"import failed: {n} events stored")
        print(f"imported {n:,} events in {time.monotonic() - t0:.0f} s")

        # The same bytes from every binary.
        digests = {}
        for b in a.bins:
            srv = Server(b, home)
            try:
                out = os.path.join(home, "listing.json")
                curl(srv.url(f"/api/0/buckets/{BUCKET}/events"), out)
                with open(out, "rb") as f:
                    digests[b] = hashlib.sha256(f.read()).hexdigest()
                os.unlink(out)
            finally:
                srv.stop()
        same = len(set(digests.values())) == 1
        print("listing bytes identical across binaries:", "yes" if same else f"NO {digests}")

        res = {b: [] for b in a.bins}
        for rnd in range(a.rounds):
            for b in a.bins:
                srv = Server(b, home)
                try:
                    m = listing_round(srv)
                finally:
                    srv.stop()
                res[b].append(m)
                mb = m["size"] / 1e6
                print(f"round {rnd + 1} {b}: resident {m['before']:.0f} MB before, peak {m['hwm']:.0f} MB "
                      f"(sampled {m['sampled']:.0f}), growth {m['hwm'] - m['before']:.0f} MB; listing {mb:.0f} MB "
                      f"in {m['secs']:.2f} s ({mb / m['secs']:.0f} MB/s); export {m['export_size'] / 1e6:.0f} MB "
                      f"in {m['export_secs']:.2f} s", flush=True)
        for b in a.bins:
            med = lambda k: statistics.median(x[k] for x in res[b])
            growth = statistics.median(x["hwm"] - x["before"] for x in res[b])
            print(f"median {b}: peak {med('hwm'):.0f} MB, growth {growth:.0f} MB, listing {med('secs'):.2f} s "
                  f"({med('size') / 1e6 / med('secs'):.0f} MB/s), export {med('export_secs'):.2f} s, "
                  f"listing/export time {statistics.median(x['secs'] / x['export_secs'] for x in res[b]):.2f}")

        srv = Server(a.bins[0], home)
        try:
            print(f"short listings on {a.bins[0]} (ms per request, one kept connection):")
            for n, size, staged, memory in short_listings(srv, 200):
                print(f"  {n:5d} events ({size / 1e3:.0f} KB): no limit (file) {staged:.2f} ms, "
                      f"limit=1000 (memory) {memory:.2f} ms, {staged / memory:.2f}x")
        finally:
            srv.stop()
        if not same: sys.exit(1)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
