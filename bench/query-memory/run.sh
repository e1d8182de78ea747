#!/usr/bin/env bash
# Peak resident memory of tm-server answering a query over a 1,000,000-event
# bucket (all its events, and a summary of them). Give several server
# binaries to memory.py directly to interleave them (e.g. this build and the
# previous one).
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed"; exit 1; }
exec python3 "$(dirname "$0")/memory.py" --count "${BENCH_EVENTS:-1000000}" --rounds "${BENCH_ROUNDS:-5}" "$bin"
