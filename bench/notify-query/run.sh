#!/usr/bin/env bash
# The notifier's day query (category times of a day of 20,000 window events,
# cache bypassed) beside a bare libcurl loop posting the same body to the
# same optimised tm-server.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
drv="$build/bench/notify-query/bench-notify-query"
rounds=${BENCH_NOTIFY_QUERIES:-2000}
[ -x "$bin" ] && [ -x "$drv" ] || { echo "no $bin or $drv; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null ||
  { echo "curl and python3 are needed (scripts/install-bench-deps.sh)"; exit 1; }

. "$(dirname "$0")/../server.sh"
start_server "$bin"
env XDG_DATA_HOME="$work/data" "$drv" "$port" "$rounds" 10
