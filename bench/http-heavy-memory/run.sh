#!/usr/bin/env bash
# Idle resident memory of tm-server before and after heavy queries: six
# refused with 400 "Value too large" and six large successful ones over a
# bucket of BENCH_EVENTS events (default 200,000). Give another build's
# binary in BENCH_BASE_BIN to measure it the same way.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed"; exit 1; }
exec python3 "$(dirname "$0")/memory.py" --count "${BENCH_EVENTS:-200000}" "$bin" ${BENCH_BASE_BIN:+"$BENCH_BASE_BIN"}
