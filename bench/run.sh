#!/usr/bin/env bash
# Runs every benchmark of an optimised build: bench/<name>/run.sh when a
# benchmark has one, else its binary bench-<name>.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
for d in "$here"/*/; do
  name=$(basename "$d")
  echo "== $name"
  if [ -x "$d/run.sh" ]; then
    "$d/run.sh" "$build"
  elif [ -x "$build/bench/$name/bench-$name" ]; then
    "$build/bench/$name/bench-$name"
  fi
done
