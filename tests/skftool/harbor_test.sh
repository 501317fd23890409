#!/usr/bin/env bash
# skftool against libHarbor over a simulated USB key, with the soft key as
# the key vendor's library: files written through the tool are read back
# from the key image with fattool, signatures are checked by OpenSSL, and
# the conformance table covers every family of calls.
# usage: harbor_test.sh SKFTOOL LIBHARBOR VENDOR_STAND_IN USBKEY_SIM USBKEY_RUN FATTOOL
set -uo pipefail
tool=$1 harbor=$2 vendor=$3 sim=$4 usbrun=$5 fattool=$6
work=$(mktemp -d /tmp/skftool-harbor.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$sim" create "$work/key.img" --unit other:2048 --unit secure:65536 >/dev/null || exit 1
"$fattool" mkfs "$work/secure.fat" --size-mb 32 >/dev/null || exit 1
"$sim" import "$work/key.img" 1 "$work/secure.fat" >/dev/null || exit 1
mkdir "$work/keys" "$work/run"
# The vendor token needs its application "DEFAULT" with libHarbor's user PIN.
printf 'Admin-Pin-1\n123456\n' >"$work/pins"
"$tool" --lib "$vendor" --bool16 --key-dir "$work/keys" --dev sdb --pin-fd 3 apps create DEFAULT \
  3<"$work/pins" >/dev/null || fail "provisioning the vendor token"

# harbor ARGS...: the tool on libHarbor inside the simulator's private /dev.
harbor() {
  (cd "$work/run" && "$usbrun" --dev "sdb=$work/key.img" -- env LD_LIBRARY_PATH="$(dirname "$vendor")" \
     "$tool" --lib "$harbor" --provider "$vendor" --key-dir "$work/keys" "$@" 3<"$work/pins")
}

head -c 3000 /dev/urandom >"$work/data"
printf '123456\n' >"$work/pins"
harbor --pin-fd 3 files create SKFTOOL.BIN --size 3000 >/dev/null || fail "files create"
harbor --pin-fd 3 files write SKFTOOL.BIN --in "$work/data" >/dev/null || fail "files write"
harbor files read SKFTOOL.BIN --size 3000 --out "$work/back" 2>/dev/null || fail "files read"
cmp -s "$work/data" "$work/back" || fail "file read back through libHarbor differs"
"$sim" export "$work/key.img" 1 "$work/secure.out" >/dev/null
"$fattool" get "$work/secure.out" SKFTOOL.BIN "$work/from-image" >/dev/null 2>&1 || fail "fattool get"
cmp -s "$work/data" "$work/from-image" || fail "the file on the key's FAT volume differs from what was written"

harbor --pin-fd 3 containers create SIGNER >/dev/null 2>&1 || fail "containers create"
harbor --pin-fd 3 --container SIGNER keygen --out "$work/pub.pem" 2>/dev/null || fail "keygen"
printf 'signed through libHarbor\n' >"$work/msg"
harbor --pin-fd 3 --container SIGNER sign --in "$work/msg" --out "$work/sig.der" 2>/dev/null || fail "sign"
openssl dgst -sm3 -verify "$work/pub.pem" -signature "$work/sig.der" -sigopt distid:1234567812345678 \
  "$work/msg" >/dev/null 2>&1 || fail "OpenSSL does not verify the signature made through libHarbor"

harbor --json conformance >"$work/report.json" 2>/dev/null
python3 - "$work/report.json" <<'PY' || fail "conformance report"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["family"] == "libHarbor", report["family"]
rows = {(r["function"], r["call"]): r["verdict"] for r in report["rows"]}
families = {r["function"] for r in report["rows"]}
for f in ["SKF_EnumDev", "SKF_ConnectDev", "SKF_CreateApplication", "SKF_VerifyPIN", "SKF_CreateFile",
          "SKF_ReadFile", "SKF_CreateContainer", "SKF_ECCVerify", "SKF_Encrypt", "SKF_DigestInit",
          "SKF_MacInit", "SKF_GenRSAKeyPair", "SKF_ImportCertificate", "SKF_DisConnectDev"]:
    assert f in families, f + " missing from the table"
for k in [("SKF_ReadFile", "bytes read equal bytes written"), ("SKF_Encrypt", "equals the published cipher text"),
          ("SKF_Digest", "equals the published e"), ("SKF_UnblockPIN", "admin PIN, new user PIN")]:
    assert rows.get(k) == "pass", (k, rows.get(k))
PY

if [ "$failures" -ne 0 ]; then echo "$failures checks failed"; exit 1; fi
echo "skftool against libHarbor: all checks hold"
