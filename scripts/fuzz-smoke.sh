#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short while, starting from
# its seed corpus in fuzz/corpus/<target>/ when there is one, as many targets
# at once as there are cores. Any crash fails.
#   fuzz-smoke.sh <fuzz build dir> [seconds per target] [parallel jobs]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-20}
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
list="$build/fuzzers.txt"
[ -s "$list" ] || { echo "fuzz: no fuzz targets yet"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local target=$1 exe corpus
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "fuzz: $target was not built"; return 1; }
  corpus="$work/$target"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$target" ] && cp -r "$root/fuzz/corpus/$target/." "$corpus/"
  echo "fuzz: $target for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "fuzz: $target failed"
    return 1
  fi
}
export -f run_one
export build seconds root work

# xargs exits non-zero when any run failed, after the others have finished.
if grep -v '^$' "$list" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}; then
  echo "fuzz: all targets ran clean"
else
  echo "fuzz: a target failed"
  exit 1
fi
