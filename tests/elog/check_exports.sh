#!/bin/sh
# Compares the dynamic symbols a shared library defines with a list of names.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
wanted=$(sort "$expected")
if [ "$actual" != "$wanted" ]; then
  echo "exported names differ from $expected:"
  printf '%s\n' "$actual" > /tmp/elog_exports_actual.$$
  printf '%s\n' "$wanted" | diff - /tmp/elog_exports_actual.$$ || true
  rm -f /tmp/elog_exports_actual.$$
  exit 1
fi
echo "exports match ($(printf '%s\n' "$actual" | wc -l) names)"
