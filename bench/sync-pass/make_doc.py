# Writes an export document of B buckets of N events each, spread over the
# week before now (argv: B, N, path).
import sys
import time

buckets, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
apps = ["Editor", "Shell", "Browser", "Mail", "Chat"]
end = int(time.time()) - 60
start = end - 7 * 86400
step = (end - start) / n
with open(path, "w") as f:
    f.write('{"buckets":{')
    for b in range(buckets):
        bid = "bench-sync-%d_benchhost" % b
        if b:
            f.write(",")
        f.write('"%s":{"id":"%s","created":"2026-01-01T00:00:00Z","type":"currentwindow","client":"bench",'
                '"hostname":"benchhost","data":{},"events":[' % (bid, bid))
        for i in range(n):
            if i:
                f.write(",")
            t = start + i * step
            ts = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(int(t))) + (".%03dZ" % int((t % 1) * 1000))
            f.write('{"timestamp":"%s","duration":%.1f,"data":{"app":"%s","title":"window %d - file_%d.txt"}}'
                    % (ts, step * 0.8, apps[i % 5], i % 977, i))
        f.write("]}")
    f.write("}}")
