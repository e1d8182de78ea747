#!/usr/bin/env bash
# Resident memory of GET …/events without a limit over 1,000,000 events
# (BENCH_EVENTS), its time beside the export of the same bucket, and short
# listings through the file against the same ones built in memory. Give
# BENCH_BASE=<another build>/tm-server/tm-server to interleave the build
# before (e.g. BENCH_BASE=../base/build/release/tm-server/tm-server).
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }
bins=("$bin")
[ -n "${BENCH_BASE:-}" ] && bins+=("$BENCH_BASE")
exec python3 "$(dirname "$0")/listing.py" --count "${BENCH_EVENTS:-1000000}" --rounds "${BENCH_ROUNDS:-5}" "${bins[@]}"
