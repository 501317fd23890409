#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short while, starting from
# its seed corpus in fuzz/corpus/<target>/ when there is one. Any crash fails.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
list="$build/fuzzers.txt"
[ -s "$list" ] || { echo "fuzz: no fuzz targets yet"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r target; do
  [ -n "$target" ] || continue
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$work/$target"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$target" ] && cp -r "$root/fuzz/corpus/$target/." "$corpus/"
  echo "fuzz: $target for ${seconds}s"
  "$exe" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$work/$target.log" 2>&1 || {
    tail -n 60 "$work/$target.log"; echo "fuzz: $target failed"; exit 1; }
done < "$list"
echo "fuzz: all targets ran clean"
