#!/usr/bin/env bash
# libkestrel exports exactly the names of its version script, and needs
# nothing beyond the C++ runtime, the C library and POSIX threads.
#   check_exports.sh LIBRARY MAPFILE [sanitized]
set -euo pipefail
lib=$1
map=$2
sanitized=${3:-0}
expected=$(sed -n '/global:/,/local:/p' "$map" | sed '1d;$d' | tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWBDRV]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from $map:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
if [ "$sanitized" != 1 ]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
  for n in $needed; do
    case "$n" in
      libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so.*|ld-linux-x86-64.so.*|libpthread.so.*) ;;
      *) echo "unexpected dependency: $n"; exit 1 ;;
    esac
  done
fi
echo "$(echo "$expected" | wc -l) names exported as listed"
