#!/usr/bin/env bash
# Compares a shared library's exported names with an expected list, and
# (unless told the build is sanitised) checks it needs only the C library.
# usage: check_exports.sh LIBRARY EXPECTED_LIST [sanitized]
set -euo pipefail
lib=$1 expected=$2 sanitized=${3:-0}
status=0
if ! diff -u <(sort "$expected") <(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort); then
  echo "exported names differ from $expected (- expected, + actual)"
  status=1
fi
if [ "$sanitized" != 1 ]; then
  extra=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
          grep -v -E '^(libc\.so\.6|libpthread\.so\.0|ld-linux-x86-64\.so\.2)$' || true)
  if [ -n "$extra" ]; then
    echo "$lib needs more than the C library: $extra"
    status=1
  fi
fi
exit $status
