#!/usr/bin/env bash
# skftool against the soft key in a temporary key directory: every
# subcommand, with OpenSSL checking the keys and signatures it exports.
# usage: softkey_test.sh SKFTOOL LIBSKF_HALCYON OTHER_LIBRARY_WITHOUT_SKF
set -uo pipefail
tool=$1 lib=$2 nonskf=$3
work=$(mktemp -d /tmp/skftool-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run EXPECTED_RC ARGS...: runs the tool with the soft key, keeps stdout in
# $work/out and stderr in $work/err, and checks the exit code.
run() {
  local want=$1; shift
  "$tool" --lib "$lib" --key-dir "$work/keys" "$@" >"$work/out" 2>"$work/err" 3<"$work/pins"
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "skftool $* exited $rc, expected $want: $(head -c 300 "$work/err")"
}
pins() { printf '%s\n' "$@" >"$work/pins"; }
has() { grep -q -- "$1" "$work/$2" || fail "expected '$1' in $2 of the last call: $(head -c 300 "$work/$2")"; }

mkdir -p "$work/keys" && touch "$work/keys/dev1"
pins
printf 'abc' >"$work/abc"
printf 'message to sign\n' >"$work/msg"

# Devices and information.
run 0 devices list;                         has '^dev1' out
run 0 info;                                 has '^Version: *1\.0' out
run 0 devices wait --timeout 0.3;           has 'no event' out
# A device file appearing while a wait runs is an inserted device.
(sleep 0.5; touch "$work/keys/dev2") &
run 0 devices wait --timeout 8;             has '^inserted	dev2$' out
wait
run 0 random 16;                            grep -qE '^[0-9a-f]{32}$' "$work/out" || fail "random 16: $(cat "$work/out")"
run 2 random 0

# Applications and PINs: PINs come from a descriptor, never the command line.
pins Admin-Pin-1 User-Pin-1
run 0 --pin-fd 3 apps create APP1;         has 'created APP1' out
run 0 apps list;                            has '^APP1$' out
pins Wrong-Pin
run 1 --app APP1 --pin-fd 3 pin verify;     has 'SKF_VerifyPIN: SAR_PIN_INCORRECT (0x0A000024): the PIN is wrong; [0-9]* tries left' err
pins User-Pin-1 User-Pin-2
run 0 --app APP1 --pin-fd 3 pin change;     has 'user PIN changed' out
pins Admin-Pin-1 User-Pin-3
run 0 --app APP1 --pin-fd 3 pin unblock;    has 'user PIN unblocked' out
pins User-Pin-3
run 0 --app APP1 --pin-fd 3 pin verify;     has 'user PIN verified' out
run 2 --app APP1 --pin User-Pin-3 pin verify
</dev/null "$tool" --lib "$lib" --key-dir "$work/keys" --app APP1 pin verify >/dev/null 2>"$work/err"
[ $? -eq 2 ] && grep -q -- '--pin-fd' "$work/err" || fail "a PIN without a source is not refused as a usage error"

# Containers, key pair, public key and signatures checked by OpenSSL.
run 0 --app APP1 --pin-fd 3 containers create C1; has 'created C1' out
run 0 --app APP1 containers list;           has '^C1$' out
run 0 --app APP1 --pin-fd 3 --container C1 keygen --out "$work/gen.pem"
run 0 --app APP1 --container C1 pubkey --out "$work/pub.pem"
cmp -s "$work/gen.pem" "$work/pub.pem" || fail "exported public key differs from the generated one"
openssl pkey -pubin -in "$work/pub.pem" -noout 2>/dev/null || fail "OpenSSL cannot read the exported public key"
for id in 1234567812345678 alice@example; do
  run 0 --app APP1 --pin-fd 3 --container C1 --id "$id" sign --in "$work/msg" --out "$work/sig.der"
  openssl dgst -sm3 -verify "$work/pub.pem" -signature "$work/sig.der" -sigopt "distid:$id" "$work/msg" \
    >/dev/null 2>&1 || fail "OpenSSL does not verify the signature made with ID $id"
  run 0 --app APP1 --id "$id" verify --in "$work/msg" --sig "$work/sig.der" --pubkey "$work/pub.pem"
  has 'Verified OK' out
done
run 0 --app APP1 --pin-fd 3 --container C1 sign --format raw --in "$work/msg" --out "$work/sig.raw"
[ "$(stat -c %s "$work/sig.raw")" -eq 64 ] || fail "raw signature is not 64 bytes"
run 0 --app APP1 --format raw verify --in "$work/msg" --sig "$work/sig.raw" --pubkey "$work/pub.pem"
# A signature by OpenSSL verifies through the library too.
openssl genpkey -algorithm SM2 -out "$work/ossl.key" 2>/dev/null
openssl pkey -in "$work/ossl.key" -pubout -out "$work/ossl.pub" 2>/dev/null
openssl dgst -sm3 -sign "$work/ossl.key" -sigopt distid:1234567812345678 -out "$work/ossl.sig" "$work/msg" 2>/dev/null
run 0 --app APP1 verify --in "$work/msg" --sig "$work/ossl.sig" --pubkey "$work/ossl.pub"
printf 'message to sign, changed\n' >"$work/msg2"
run 4 --app APP1 verify --in "$work/msg2" --sig "$work/sig.der" --pubkey "$work/pub.pem"; has 'Verification failure' out
head -c 20 "$work/sig.der" >"$work/short.der"
run 5 --app APP1 verify --in "$work/msg" --sig "$work/short.der" --pubkey "$work/pub.pem"

# SM4 against OpenSSL, digests against the published value.
printf '0123456789abcdeffedcba9876543210' >"$work/sm4.key"
head -c 1000 /dev/urandom >"$work/data"
run 0 encrypt --alg sm4-ecb --key "$work/sm4.key" --in "$work/data" --out "$work/data.ecb"
openssl enc -sm4-ecb -K 0123456789abcdeffedcba9876543210 -in "$work/data" -out "$work/data.ecb.ossl" 2>/dev/null
cmp -s "$work/data.ecb" "$work/data.ecb.ossl" || fail "SM4-ECB through the library differs from OpenSSL's"
run 0 decrypt --alg sm4-ecb --key "$work/sm4.key" --in "$work/data.ecb" --out "$work/data.back"
cmp -s "$work/data" "$work/data.back" || fail "SM4-ECB decryption does not give the plain text back"
# A plain digest is the published one, or refused: never another value.
"$tool" --lib "$lib" --key-dir "$work/keys" digest --in "$work/abc" >"$work/out" 2>"$work/err"
case $? in
  0) has '^66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0$' out ;;
  1) has 'SKF_DigestInit: SAR_' err ;;
  *) fail "plain digest: $(cat "$work/err")" ;;
esac
run 0 --app APP1 --container C1 --id 1234567812345678 digest --in "$work/msg"
z=$("$tool" --lib "$lib" --key-dir "$work/keys" --app APP1 --container C1 digest --in "$work/msg" 2>/dev/null)
[ "$(cat "$work/out")" = "$z" ] || fail "digest with Z depends on more than the key and ID"
[ "$z" != "$(openssl dgst -sm3 -r "$work/msg" | cut -d' ' -f1)" ] || fail "digest with a container does not include Z"

# Files.
printf 'file contents' >"$work/file"
run 0 --app APP1 --pin-fd 3 files create F1 --size 64; has 'created F1' out
run 0 --app APP1 --pin-fd 3 files write F1 --in "$work/file"
run 0 --app APP1 files read F1 --size 13 --out "$work/file.back"
cmp -s "$work/file" "$work/file.back" || fail "file read back differs"
run 0 --app APP1 files list;                has '^F1	64	read anyone	write anyone' out
run 0 --app APP1 --pin-fd 3 files delete F1
run 1 --app APP1 files info F1;             has 'SAR_FILE_NOT_EXIST' err

# What the soft key lacks is reported with its code, not as success.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=skftool -days 1 \
  -keyout "$work/cert.key" -out "$work/cert.pem" 2>/dev/null
run 1 --app APP1 --pin-fd 3 --container C1 cert import --in "$work/cert.pem"
has 'SKF_ImportCertificate: SAR_NOTSUPPORTYETERR (0x0A000003)' err

run 0 --app APP1 --pin-fd 3 --container C1 bench --seconds 0.2
has 'SM2 sign: ' out; has 'SM4-ECB: ' out

# Conformance: a machine-readable table whose published-value checks pass.
run 4 --json conformance
python3 - "$work/out" <<'PY' || fail "conformance JSON"
import json, sys
report = json.load(open(sys.argv[1]))
rows = {(r["function"], r["call"]): r["verdict"] for r in report["rows"]}
want_pass = [("SKF_Encrypt", "equals the published cipher text"),
             ("SKF_Digest", "equals the published e"),
             ("SKF_ECCVerify", "published signature"),
             ("SKF_ECCVerify", "published signature, hash changed"),
             ("SKF_VerifyPIN", "wrong user PIN"),
             ("SKF_OpenApplication", "unknown name")]
bad = [(k, rows.get(k)) for k in want_pass if rows.get(k) != "pass"]
assert not bad, bad
assert report["summary"]["pass"] > 40, report["summary"]
assert all(r["verdict"] != "not exported" for r in report["rows"]), "soft key exports every function"
PY
# The run removes the application it made for itself.
run 0 apps list
grep -q '^SKFTOOLCONF$' "$work/out" && fail "conformance left its application SKFTOOLCONF behind"

# Libraries and commands the tool cannot use.
"$tool" --lib "$nonskf" devices >/dev/null 2>"$work/err"
[ $? -eq 3 ] && grep -q 'SKF_EnumDev: not exported' "$work/err" || fail "a library without SKF_EnumDev: $(cat "$work/err")"
"$tool" --lib /nonexistent/libnothing.so devices >/dev/null 2>&1; [ $? -eq 3 ] || fail "a missing library is not exit 3"
"$tool" --lib "$lib" frobnicate >/dev/null 2>&1; [ $? -eq 2 ] || fail "an unknown command is not exit 2"
"$tool" sign --help | grep -q 'usage: skftool' || fail "sign --help"

if [ "$failures" -ne 0 ]; then echo "$failures checks failed"; exit 1; fi
echo "skftool against the soft key: all checks hold"
