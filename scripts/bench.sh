#!/usr/bin/env bash
# Runs every benchmark program that the build produced (bench/*/bench_*).
set -euo pipefail
build=${1:?build directory}
found=0
while IFS= read -r exe; do
  found=1
  echo "== $(basename "$exe")"
  "$exe"
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[ $found -eq 1 ] || echo "bench: no benchmarks built yet"
