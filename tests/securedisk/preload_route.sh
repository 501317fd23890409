#!/usr/bin/env bash
# An unmodified program reaches a simulated key through usbkey-run: the disk
# is found under /dev, the PIN opens it, the sector lands in the image, and
# the real /dev never sees the node.
# usage: preload_route.sh USBKEY_SIM_TOOL USBKEY_RUN PROBE
set -euo pipefail
tool=$1 run=$2 probe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$tool" create "$work/key.img" --unit other:64 --unit secure:1024 --pin 27049153
[ ! -e /dev/sdq ] || fail "/dev/sdq exists before the run"

# /dev/sda is no key: its probe fails (and the library says so) before sdq.
out=$(echo 27049153 | "$run" --dev sda=/dev/null --dev sdq="$work/key.img" -- "$probe" 7)
[ "$(tail -n1 <<<"$out")" = "/dev/sdq 1024" ] || fail "probe said: $out"
[ ! -e /dev/sdq ] || fail "/dev/sdq leaked into the real /dev"

"$tool" export "$work/key.img" 1 "$work/secure.bin"
[ "$(stat -c %s "$work/secure.bin")" = $((1024 * 512)) ] || fail "secure unit size"
got=$(dd if="$work/secure.bin" bs=512 skip=7 count=1 status=none | tr -d '\0')
[ "$got" = "written through /dev/sdq" ] || fail "sector 7 holds: $got"
other=$("$tool" export "$work/key.img" 0 /dev/stdout | tr -d '\0' | wc -c)
[ "$other" = 0 ] || fail "the other unit was written"
"$tool" info "$work/key.img" | grep -qx 'secure area: closed' || fail "still logged in after logout"

# A wrong PIN is refused and counted; the PIN itself never shows.
out=$(echo 11111111 | "$run" --dev sdq="$work/key.img" -- "$probe" 7 2>&1 || true)
[ "$out" = "SK_Login 0xee000003 retries 5" ] || fail "wrong PIN gave: $out"
"$tool" info "$work/key.img" | grep -qx 'pin retries left: 5 of 6' || fail "retry counter"

# Import puts a unit back; replug forgets a login.
head -c 512 /dev/zero | tr '\0' 'A' > "$work/sector"
"$tool" import "$work/key.img" 1 "$work/sector"
"$tool" export "$work/key.img" 1 "$work/secure.bin"
[ "$(head -c 3 "$work/secure.bin")" = AAA ] || fail "import"
echo ok
