#!/usr/bin/env bash
# The soft key libskf_halcyon: connect, application, container, PIN, key pair,
# signature, SM4 and files in a temporary key directory, each call with its
# real result code.
set -euo pipefail
build=$1
tour=$(find "$build" -type f -name softkey_tour -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$tour" ]; then
  echo "libskf_halcyon: tour program not built"
  exit 0
fi
lib=$(find "$build" -name libskf_halcyon.so -type f 2>/dev/null | head -n 1)
echo "libskf_halcyon: ${lib#$build/}"
"$tour"
