#!/usr/bin/env bash
# skftool against libkestrel over a simulated SD card carrying the SKF
# applet, on the single-sector ISO 7816 form and on a multi-sector form:
# device authentication with the card's key, an application, a key pair
# made on the card, a signature OpenSSL verifies, and the conformance run.
# usage: kestrel_test.sh SKFTOOL LIBKESTREL SDCARD_SIM_DIR
set -uo pipefail
tool=$1 kestrel=$2 simdir=$3
# Card names are mount points, and the library takes names of at most 31 characters.
work=$(mktemp -d /tmp/skk.XXXXXX)
trap 'rm -rf "$work"' EXIT

unshare -m --propagation private bash -s "$tool" "$kestrel" "$simdir" "$work" <<'INNER'
set -uo pipefail
tool=$1 kestrel=$2 simdir=$3 work=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  "$simdir/sdcard-stop" "$work/iso" >/dev/null 2>&1 || true
  "$simdir/sdcard-stop" "$work/multi" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$simdir/sdcard-start" "$work/iso" --variant generic --interface iso7816 --applet skf --state "$work/iso-state" \
  --fsname /dev/sdcard-iso >/dev/null || exit 1
"$simdir/sdcard-start" "$work/multi" --variant sg2280 --interface multirw --applet skf --state "$work/multi-state" \
  --fsname /dev/sdcard-multi >/dev/null || exit 1
# The simulated card's factory device key.
printf '1234567812345678' >"$work/devkey"
printf 'a message for the SD key\n' >"$work/msg"
cd "$work"
for card in iso multi; do
  k() { "$tool" --lib "$kestrel" --dev "$work/$card" "$@" 3<"$work/pins" 2>>"$work/stderr-$card.txt"; }
  printf 'Admin-Pin-1\nUser-Pin-1\n' >"$work/pins"
  k --auth-key "$work/devkey" --pin-fd 3 apps create SKFTOOL >/dev/null || fail "$card: apps create"
  printf 'User-Pin-1\n' >"$work/pins"
  k --app SKFTOOL --pin-fd 3 containers create SIGNER >/dev/null || fail "$card: containers create"
  k --app SKFTOOL --pin-fd 3 --container SIGNER keygen --out "$work/$card.pem" || fail "$card: keygen"
  k --app SKFTOOL --pin-fd 3 --container SIGNER sign --in "$work/msg" --out "$work/$card.sig" || fail "$card: sign"
  openssl dgst -sm3 -verify "$work/$card.pem" -signature "$work/$card.sig" -sigopt distid:1234567812345678 \
    "$work/msg" >/dev/null 2>&1 || fail "$card: OpenSSL does not verify the signature made on the card"
  k --auth-key "$work/devkey" --json conformance >"$work/$card.json" || true
  python3 - "$work/$card.json" "$card" <<'PY' || fail "$card: conformance report"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["family"] == "libkestrel", report["family"]
rows = {(r["function"], r["call"]): r["verdict"] for r in report["rows"]}
for k in [("SKF_DevAuth", "challenge encrypted under the device key"),
          ("SKF_CreateApplication", "new application"),
          ("SKF_UnblockPIN", "admin PIN, new user PIN"),
          ("SKF_ECCVerify", "own signature"),
          ("SKF_Encrypt", "equals the published cipher text"),
          ("SKF_Digest", "equals the published e"),
          ("SKF_ReadFile", "bytes read equal bytes written"),
          ("SKF_Encrypt", "size query says 32"),
          ("SKF_EncryptUpdate", "two blocks in parts of 5 and 27 bytes")]:
    assert rows.get(k) == "pass", (sys.argv[2], k, rows.get(k))
bad = [r for r in report["rows"] if r["verdict"] in ("CRASH", "HANG")]
assert not bad, bad
PY
done
[ "$failures" -eq 0 ] || { tail -n 5 "$work"/stderr-*.txt; exit 1; }
INNER
rc=$?
[ $rc -eq 0 ] && echo "skftool against libkestrel: all checks hold"
exit $rc
