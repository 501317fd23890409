#!/usr/bin/env bash
# The tour: every step in scripts/tour.d runs in name order against the build
# directory and prints only what it really did and saw. A failing step ends
# the tour with its exit status.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for step in "$here"/tour.d/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "=== $(basename "$step" .sh)"
  bash "$step" "$build"
done
