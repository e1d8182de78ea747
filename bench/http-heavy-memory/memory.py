#!/usr/bin/env python3
"""Idle resident memory of tm-server before and after heavy queries.

Each tm-server binary given is started on one database with a bucket of
COUNT events (filled once), and runs, in this order, six queries refused
with 400 "Value too large" (a list of eight, nested in lists of eight nine
times) and six large successful ones (every event of the bucket returned).
Resident memory (VmRSS of /proc/<pid>/status, in MB) is read idle after
start-up, after the refused queries and after the successful ones, each
time once it has stopped falling (SETTLE seconds at most). The aim: idle
memory within 64 MB of where it started.

  memory.py [--count N] [--settle S] BIN [BIN...]
"""
import argparse, os, shutil, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http-load"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from load import fill  # noqa: E402
from tmbench import Server, status_kb  # noqa: E402

PERIOD = ["2000-01-01T00:00:00+00:00/2100-01-01T00:00:00+00:00"]
REFUSED = {"timeperiods": PERIOD,
           "query": ["a = [1,2,3,4,5,6,7,8];"] + ["a = [a,a,a,a,a,a,a,a];"] * 9 + ["RETURN = a;"]}
LARGE = {"timeperiods": PERIOD, "query": ['events = query_bucket("big");', "RETURN = events;"]}


def idle_mb(pid, settle):
    """VmRSS once it has not fallen for a second (at most `settle` s)."""
    last, steady, deadline = status_kb(pid, "VmRSS"), time.monotonic(), time.monotonic() + settle
    while time.monotonic() < deadline and time.monotonic() - steady < 1:
        time.sleep(0.1)
        now = status_kb(pid, "VmRSS")
        if now < last:
            last, steady = now, time.monotonic()
    return last / 1024


def run(binary, home, settle):
    srv = Server(binary, home, 4)
    try:
        pid = srv.proc.pid
        start = idle_mb(pid, settle)
        peak = 0.0
        for _ in range(6):
            try:
                srv.request("POST", "/api/0/query/?cache=off", REFUSED)
                raise SystemExit("the oversized query was not refused")
            except RuntimeError as e:
                if " 400 " not in str(e) or "Value too large" not in str(e):
                    raise
            peak = max(peak, status_kb(pid, "VmHWM") / 1024)
        refused = idle_mb(pid, settle)
        size = 0
        for _ in range(6):
            size = len(srv.request("POST", "/api/0/query/?cache=off", LARGE))
        large = idle_mb(pid, settle)
        peak = max(peak, status_kb(pid, "VmHWM") / 1024)
    finally:
        srv.stop()
    return start, refused, large, peak, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("bins", nargs="+")
    a = ap.parse_args()
    home = tempfile.mkdtemp()
    try:
        srv = Server(a.bins[0], home, 4)
        fill(srv, a.count)
        srv.stop()
        for b in a.bins:
            start, refused, large, peak, size = run(b, home, a.settle)
            print(f"{b}: idle {start:.0f} MB at start, {refused:.0f} MB after 6 refused queries, "
                  f"{large:.0f} MB after 6 large ones ({size:,} bytes each); peak {peak:.0f} MB; "
                  f"growth {large - start:+.0f} MB (aim: at most +64)", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
