#!/usr/bin/env bash
# The SD key as an SKF token: a simulated card carrying the SKF applet is
# mounted and driven through libkestrel's SKF calls (device authentication,
# application and PINs, an SM2 key pair made on the card, a signature, SM4,
# a file). The signature and the SM4 result are then checked with the
# openssl command, outside the library. Runs in a private mount namespace.
set -euo pipefail
build=$(cd "$1" && pwd)
sim_dir=$build/sim/sdcard
tour=$build/tests/sdkey_skf/sdkey_skf_tour
if [ ! -x "$sim_dir/sdcard_sim" ] || [ ! -x "$tour" ]; then
  echo "SD-key SKF session: not built yet"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -m --propagation private bash -s "$sim_dir" "$tour" "$work" <<'INNER'
set -euo pipefail
sim_dir=$1 tour=$2 work=$3
trap '"$sim_dir/sdcard-stop" "$work/card" >/dev/null 2>&1 || true' EXIT
"$sim_dir/sdcard-start" "$work/card" --variant generic --interface iso7816 --applet skf --state "$work/state" \
  --fsname /dev/sdcard-skf
cd "$work"
if ! "$tour" "$work/card" 2>"$work/stderr.txt"; then
  tail -n 20 "$work/stderr.txt"
  exit 1
fi
echo "outside the library (openssl):"
if openssl pkeyutl -verify -pubin -keyform DER -inkey public.der -rawin -in message.txt -sigfile signature.der \
    -digest sm3 -pkeyopt distid:1234567812345678 >/dev/null 2>&1; then
  echo "  SM2 signature with ID 1234567812345678 verifies"
else
  echo "  SM2 signature does NOT verify"
  exit 1
fi
expected=$(openssl enc -sm4-cbc -nopad -K 101112131415161718191A1B1C1D1E1F -iv A0A1A2A3A4A5A6A7A8A9AAABACADAEAF \
  -in sm4-plain.bin | od -An -tx1 | tr -d ' \n')
card=$(od -An -tx1 sm4-card.bin | tr -d ' \n')
if [ "$expected" = "$card" ]; then
  echo "  SM4-CBC result equals openssl enc -sm4-cbc"
else
  echo "  SM4-CBC result DIFFERS from openssl"
  exit 1
fi
if grep -qE "Tour-User-42|Tour-Admin-77|546F75722D557365722D3432" CardReader.log; then
  echo "  library log ./CardReader.log CONTAINS a PIN"
  exit 1
fi
echo "  library log ./CardReader.log: $(wc -l <CardReader.log) lines, no PIN in it"
INNER
