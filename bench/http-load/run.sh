#!/usr/bin/env bash
# Heartbeat latency while one export of a 1,000,000-event bucket and four
# heavy queries over it run in a loop (4 HTTP workers). Give several server
# binaries to load.py directly to interleave them (e.g. this build and the
# previous one).
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }
exec python3 "$(dirname "$0")/load.py" --count "${BENCH_EVENTS:-1000000}" --rounds "${BENCH_ROUNDS:-5}" "$bin"
