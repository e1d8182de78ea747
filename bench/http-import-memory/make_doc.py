# Writes an export document of about MB megabytes: one bucket, watcher-like
# events five seconds apart (argv: MB, bucket id, path).
import sys
import time

mb, bucket, path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
apps = ["Editor", "Shell", "Browser", "Mail", "Chat"]
limit = int(mb * 1e6)
with open(path, "w") as f:
    head = ('{"buckets":{"%s":{"id":"%s","created":"2024-01-01T00:00:00Z","type":"currentwindow",'
            '"client":"bench","hostname":"bench","data":{},"events":[' % (bucket, bucket))
    f.write(head)
    size = len(head)
    base = 1704067200  # 2024-01-01T00:00:00Z
    i = 0
    while size < limit:
        ts = "%04d-%02d-%02dT%02d:%02d:%02dZ" % time.gmtime(base + i * 5)[:6]
        ev = ('%s{"timestamp":"%s","duration":4.5,"data":{"app":"%s","title":"window %d - file_%d.txt"}}'
              % ("," if i else "", ts, apps[i % 5], i % 977, i))
        f.write(ev)
        size += len(ev)
        i += 1
    f.write("]}}}")
print(i)
