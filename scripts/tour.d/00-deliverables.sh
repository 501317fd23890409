#!/usr/bin/env bash
# Reports which deliverables this build produced, with the SKF functions each
# one exports, and which are not built yet.
set -euo pipefail
build=$1
for name in libkestrel.so libskf_halcyon.so libvaultdisk_x86_64.so libHarbor.so libCitadel.so koruTest_linux; do
  path=$(find "$build" -name "$name" -type f 2>/dev/null | head -n 1)
  if [ -z "$path" ]; then
    printf '%-24s not built yet\n' "$name"
  elif [[ $name == *.so ]]; then
    count=$(nm -D --defined-only "$path" | awk '$2 ~ /^[TW]$/' | wc -l)
    printf '%-24s built, %d exported functions (%s)\n' "$name" "$count" "${path#$build/}"
  else
    printf '%-24s built (%s)\n' "$name" "${path#$build/}"
  fi
done
