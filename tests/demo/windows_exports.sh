#!/usr/bin/env bash
# koruTest.dll exports exactly the library entry points of the console, and
# not its main.
set -euo pipefail
dir=$1
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ ! -f "$dir/koruTest.dll" ] || [ -z "$objdump" ]; then
  echo "skipped: koruTest.dll was not cross-built (mingw-w64 missing or a sanitizer build)"
  exit 77
fi
got=$("$objdump" -p "$dir/koruTest.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' destoryKey init_sdk lu_createGroupAndApplyKey lu_decrypt lu_encrypt lu_exportSessionKey \
  lu_getGroupKey pre_main test_Auth | sort)
if [ "$got" != "$want" ]; then
  echo "export table differs:"; diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "koruTest.dll exports exactly: $(echo $got)"
