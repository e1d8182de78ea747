# Fills one bucket, opens `readers` listings of it that read only their
# first bytes, and reports the server's thread count around them. Every
# loop is bounded.
import json, socket, sys, time, urllib.request

url, pid, readers, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
host, port = url.split("//")[1].split(":")
port = int(port)

def threads():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])

def post(path, body):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()

post("/api/0/buckets/bench-slow", {"id": "bench-slow", "type": "bench", "client": "bench", "hostname": "bench"})
start = 1_600_000_000
batch = 10_000
for b in range(0, events, batch):
    evs = [{"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + i)), "duration": 1.0,
            "data": {"app": "bench", "title": f"Editor - file {i}.cpp"}} for i in range(b, min(events, b + batch))]
    post("/api/0/buckets/bench-slow/events", evs)

before = threads()
socks = []
for _ in range(readers):
    s = socket.create_connection((host, port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a small window: the reply cannot all be sent
    s.sendall(b"GET /api/0/buckets/bench-slow/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
# Each reader takes its first bytes (the reply has begun), then stops reading.
for s in socks:
    s.settimeout(30)
    assert s.recv(1024).startswith(b"HTTP/1.1 200")
peak = before
for _ in range(20):  # a second in all: every stream has started and stalled
    peak = max(peak, threads())
    time.sleep(0.05)
for s in socks:
    s.close()
after = None
for _ in range(100):  # up to 5 s for the server to notice the closes
    after = threads()
    if after <= before:
        break
    time.sleep(0.05)
print(f"{readers} slow readers of a {events:,}-event listing: threads {before} before, {peak} while they stall "
      f"(+{peak - before}), {after} after they close")
