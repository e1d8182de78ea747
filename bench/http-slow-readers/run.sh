#!/usr/bin/env bash
# Slow readers of a long listing: 60 clients each ask for a bucket's whole
# event list (a streamed reply of tens of megabytes) and then stop reading.
# Prints tm-server's OS threads before, while all 60 replies are in flight,
# and after they are closed: a slow reader should add no thread.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
readers=${BENCH_READERS:-60}
events=${BENCH_EVENTS:-200000}
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

. "$(dirname "$0")/../server.sh"
workers=${BENCH_WORKERS:-4}
# "default" leaves the worker count to the server (the core count).
if [ "$workers" = default ]; then start_server "$bin"; else start_server "$bin" TM_HTTP_WORKERS="$workers"; fi
python3 "$(dirname "$0")/slow_readers.py" "$url" "$srv" "$readers" "$events"
