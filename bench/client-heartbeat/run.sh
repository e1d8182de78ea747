#!/usr/bin/env bash
# Heartbeats through the blocking client on one connection, beside a bare
# libcurl loop posting the same bytes to the same optimised tm-server.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
drv="$build/bench/client-heartbeat/bench-client-heartbeat"
count=${BENCH_HEARTBEATS:-100000}
[ -x "$bin" ] && [ -x "$drv" ] || { echo "no $bin or $drv; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null ||
  { echo "curl and python3 are needed (scripts/install-bench-deps.sh)"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin"
env XDG_DATA_HOME="$work/data" "$drv" "$port" "$count" 10
