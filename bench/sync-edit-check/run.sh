#!/usr/bin/env bash
# The edit check of a quiet copy over events that share one start and one
# duration: 1,000 / 2,000 / 4,000 / 8,000 by default (BENCH_SIZES). The
# aim is near-linear growth: about x2 per doubling, never x4.
set -euo pipefail
build=${1:-build/release}
drv="$build/bench/sync-edit-check/bench-sync-edit-check"
[ -x "$drv" ] || { echo "no $drv; build optimised first (make bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The copy's log lines go to standard output; the figures to standard error.
"$drv" "$work" ${BENCH_SIZES:-1000 2000 4000 8000} 2>&1 >/dev/null
