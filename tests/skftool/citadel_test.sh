#!/usr/bin/env bash
# skftool against libCitadel over a simulated secure TF card whose vendor
# token verifies the user PIN through the card: files written through the
# tool are read back from the hidden area with fattool after the card is
# gone, and the conformance run works in the card's existing application.
# usage: citadel_test.sh SKFTOOL LIBCITADEL TOKEN_DIR TFCARD_RUN FATTOOL
set -uo pipefail
tool=$1 citadel=$2 token=$3 tfrun=$4 fattool=$5
work=$(mktemp -d /tmp/skftool-citadel.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/run"
printf '27049153\n' >"$work/pin"
head -c 5000 /dev/urandom >"$work/data"
cat >"$work/inside.sh" <<INNER
set -u
t() { "$tool" --lib "$citadel" "\$@" 3<"$work/pin"; }
t devices list >"$work/devices.txt" 2>/dev/null || echo "devices failed" >>"$work/errors"
t --pin-fd 3 files create CITADEL.BIN --size 5000 >/dev/null 2>>"$work/errors.log" || echo "create failed" >>"$work/errors"
t --pin-fd 3 files write CITADEL.BIN --in "$work/data" >/dev/null 2>>"$work/errors.log" || echo "write failed" >>"$work/errors"
t files read CITADEL.BIN --size 5000 --out "$work/back" 2>>"$work/errors.log" || echo "read failed" >>"$work/errors"
t --pin-fd 3 --json conformance >"$work/report.json" 2>/dev/null
exit 0
INNER
(cd "$work/run" && "$tfrun" --mount "$work/card" --image "$work/hidden.img" --pin 27049153 -- \
   env LD_LIBRARY_PATH="$token" bash "$work/inside.sh") >/dev/null 2>&1 || fail "tfcard-run"
[ -s "$work/errors" ] && fail "$(cat "$work/errors") ($(tail -n 3 "$work/errors.log" 2>/dev/null))"
grep -q "$work/card	present" "$work/devices.txt" || fail "the card is not listed: $(cat "$work/devices.txt")"
cmp -s "$work/data" "$work/back" || fail "file read back through libCitadel differs"
"$fattool" get "$work/hidden.img" CITADEL.BIN "$work/from-image" >/dev/null 2>&1 || fail "fattool get"
cmp -s "$work/data" "$work/from-image" || fail "the file in the card's hidden area differs from what was written"

python3 - "$work/report.json" <<'PY' || fail "conformance report"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["family"] == "libCitadel", report["family"]
rows = {(r["function"], r["call"]): r["verdict"] for r in report["rows"]}
for k in [("SKF_OpenApplication", "existing application DEFAULT"),
          ("SKF_VerifyPIN", "user PIN of the existing application"),
          ("SKF_ReadFile", "bytes read equal bytes written"),
          ("SKF_GetFileInfo", "deleted file"),
          ("SKF_DisConnectDev", "the same handle again")]:
    assert rows.get(k) == "pass", (k, rows.get(k))
# What the token lacks is reported as such, never as a pass or a crash.
assert rows.get(("SKF_CreateApplication", "new application")) == "not supported"
bad = [r for r in report["rows"] if r["verdict"] in ("CRASH", "HANG")]
assert not bad, bad
PY

if [ "$failures" -ne 0 ]; then echo "$failures checks failed"; exit 1; fi
echo "skftool against libCitadel: all checks hold"
