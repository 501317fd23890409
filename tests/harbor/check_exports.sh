#!/bin/bash
# Compares the dynamic symbols a library defines with the expected list.
# usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
expected=$(sort "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from $2:"
  diff <(echo "$expected") <(echo "$actual") 2>/dev/null || \
    { echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"; }
  exit 1
fi
