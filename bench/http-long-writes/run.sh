#!/usr/bin/env bash
# Latency seen on other connections while one long write runs: 30 connections
# on GET /api/0/info (max), 8 heartbeat connections (p99) and one on the
# bucket listing, at TM_HTTP_WORKERS=4 and at the default.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed"; exit 1; }
py="$(dirname "$0")/long_writes.py"
python3 "$py" --workers 4 "$bin"
python3 "$py" "$bin"
