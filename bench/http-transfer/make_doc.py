# Writes an export document of N events in one bucket (argv: N, path).
import sys
n, path = int(sys.argv[1]), sys.argv[2]
apps = ["Editor", "Shell", "Browser", "Mail", "Chat"]
with open(path, "w") as f:
    f.write('{"buckets":{"bench-transfer":{"id":"bench-transfer","created":"2024-01-01T00:00:00Z",'
            '"type":"currentwindow","client":"bench","hostname":"bench","data":{},"events":[')
    base = 1704067200  # 2024-01-01T00:00:00Z
    for i in range(n):
        if i:
            f.write(",")
        t = base + i * 5
        ts = "%04d-%02d-%02dT%02d:%02d:%02dZ" % __import__("time").gmtime(t)[:6]
        f.write('{"timestamp":"%s","duration":4.5,"data":{"app":"%s","title":"window %d - file_%d.txt"}}'
                % (ts, apps[i % 5], i % 977, i))
    f.write("]}}}")
