#!/usr/bin/env bash
# A Windows host program loads koruTest.dll under wine and runs pre_main,
# init_sdk and an lu_encrypt/lu_decrypt round trip.
set -euo pipefail
dir=$1
wine=$(command -v wine || true)
if [ ! -f "$dir/koruTest.dll" ] || [ ! -f "$dir/koru_smoke.exe" ] || [ -z "$wine" ]; then
  echo "skipped: wine or the cross-built koruTest.dll is missing"
  exit 77
fi
work=$(mktemp -d /tmp/koru_wine.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$dir/koruTest.dll" "$dir/koru_smoke.exe" "$work/"
cd "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="${HOME:-$work}"
"$wine" koru_smoke.exe koruTest.dll </dev/null | tr -d '\r' | tee smoke.out
grep -qx 'smoke run: every check held' smoke.out
