#!/usr/bin/env bash
# Resident memory of tm-server around large imports (POST /api/0/import):
# one 60 MB document (one bucket, BENCH_BIG_MB) into a fresh server, then, in
# another fresh server, eight 12 MB documents (BENCH_SMALL_MB, each its own
# bucket) in a row. Reported per run: resident memory before (VmRSS after
# start-up), the peak during the import (VmHWM, reset before it) and idle
# after (VmRSS BENCH_SETTLE seconds after the last reply), in MB.
# The yardstick: another build's tm-server (BENCH_BASE_BIN, e.g. the build
# before this change) measured the same way, its runs interleaved with ours;
# medians over BENCH_RUNS runs each. Aims: peak growth at most 3x the body,
# idle back within 64 MB of where it started.
set -euo pipefail
build=${1:-build/release}
bin="$build/tm-server/tm-server"
base_bin=${BENCH_BASE_BIN:-}
runs=${BENCH_RUNS:-5}
big_mb=${BENCH_BIG_MB:-60}
small_mb=${BENCH_SMALL_MB:-12}
settle=${BENCH_SETTLE:-5}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "no $bin; build optimised first (make bench)"; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are needed"; exit 1; }

docs=$(mktemp -d)
trap 'rm -rf "$docs"' EXIT
n_big=$(python3 "$here/make_doc.py" "$big_mb" bench-import-big "$docs/big.json")
for k in 1 2 3 4 5 6 7 8; do
  n_small=$(python3 "$here/make_doc.py" "$small_mb" "bench-import-$k" "$docs/small$k.json")
done
big_bytes=$(stat -c %s "$docs/big.json")
small_bytes=$(stat -c %s "$docs/small1.json")
echo "documents: $big_bytes bytes ($n_big events); 8 x $small_bytes bytes ($n_small events each)"

kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
import_doc() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @"$1" "$url/api/0/import")
  [ "$code" = 200 ] || { echo "FAULT: import of $1 answered $code"; return 1; }
}
count() { curl -fs "$url/api/0/buckets/$1/events/count"; }

# One server binary ($1) in a fresh home, documents $3.. imported one after
# another, the last into bucket $2: prints "before peak idle" in MB and the
# seconds the imports took.
measure() (
  local bin=$1 last=$2
  shift 2
  . "$here/../server.sh"
  start_server "$bin" TMPDIR="$work"
  sleep 1
  local before peak idle
  before=$(kb "$srv" VmRSS)
  echo 5 >"/proc/$srv/clear_refs"  # resets VmHWM to the current size
  local t0 t1
  t0=$(date +%s.%N)
  for d in "$@"; do import_doc "$d"; done
  t1=$(date +%s.%N)
  peak=$(kb "$srv" VmHWM)
  sleep "$settle"
  idle=$(kb "$srv" VmRSS)
  local n
  n=$(count "$last")
  [ "$n" -gt 0 ] || { echo "FAULT: no events in $last after the imports" >&2; exit 1; }
  awk -v a="$before" -v b="$peak" -v c="$idle" -v t="$(echo "$t1 - $t0" | bc)" \
    'BEGIN { printf "%.0f %.0f %.0f %.2f\n", a / 1024, b / 1024, c / 1024, t }'
)

run_both() {
  local who=$1 b=$2 big eight
  big=$(measure "$b" bench-import-big "$docs/big.json")
  eight=$(measure "$b" bench-import-8 "$docs"/small[1-8].json)
  echo "$big $eight" >>"$docs/$who"
  echo "$big $eight" | awk -v r="$r" -v w="$who" -v big="$big_mb" -v small="$small_mb" '{ printf "run %d %-9s %s MB: before %4d peak %4d idle %4d MB, %.1f s | 8 x %s MB: before %4d peak %4d idle %4d MB, %.1f s\n", r, w, big, $1, $2, $3, $4, small, $5, $6, $7, $8 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

: >"$docs/ours"
: >"$docs/yardstick"
for r in $(seq "$runs"); do
  run_both ours "$bin"
  if [ -n "$base_bin" ]; then run_both yardstick "$base_bin"; fi
done

# Medians of the per-run figures: peak growth and idle change, MB.
summary() {
  local f=$1 name=$2
  [ -s "$f" ] || return 0
  local g i g8 i8 b b8 t t8
  b=$(awk '{ print $1 }' "$f" | median)
  g=$(awk '{ print $2 - $1 }' "$f" | median)
  i=$(awk '{ print $3 - $1 }' "$f" | median)
  t=$(awk '{ print $4 }' "$f" | median)
  b8=$(awk '{ print $5 }' "$f" | median)
  g8=$(awk '{ print $6 - $5 }' "$f" | median)
  i8=$(awk '{ print $7 - $5 }' "$f" | median)
  t8=$(awk '{ print $8 }' "$f" | median)
  awk -v n="$name" -v runs="$(wc -l <"$f")" -v b="$b" -v g="$g" -v i="$i" -v b8="$b8" -v g8="$g8" -v i8="$i8" \
    -v t="$t" -v t8="$t8" -v ev="$n_big" -v ev8="$n_small" \
    -v body="$big_bytes" -v small="$small_bytes" -v bm="$big_mb" -v sm="$small_mb" 'BEGIN {
    printf "%s, medians of %d runs: %s MB import: before %d MB, peak growth %d MB (%.1fx the body), idle %+d MB; %.1f s, %.0f events/s\n", n, runs, bm, b, g, g * 1048576 / body, i, t, ev / t
    printf "%s, medians of %d runs: 8 x %s MB imports: before %d MB, peak growth %d MB (%.1fx one body), idle %+d MB; %.1f s, %.0f events/s\n", n, runs, sm, b8, g8, g8 * 1048576 / small, i8, t8, 8 * ev8 / t8
  }'
}
summary "$docs/ours" ours
summary "$docs/yardstick" yardstick
echo "aims: peak growth at most 3.0x the body, idle within +64 MB"
