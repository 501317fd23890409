#!/usr/bin/env bash
# skftool driving the soft key from the command line: an application, a key
# pair, a signature that OpenSSL verifies, and the conformance table.
set -euo pipefail
build=$1
tool="$build/tools/skftool/skftool"
lib=$(find "$build" -name libskf_halcyon.so -type f 2>/dev/null | head -n 1)
if [ ! -x "$tool" ] || [ -z "$lib" ]; then
  echo "skftool: not built, step skipped"
  exit 0
fi
work=$(mktemp -d /tmp/skftool-tour.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/keys" && touch "$work/keys/tourdev"
sk() { echo "\$ skftool $*" | sed "s|$work/||g"; "$tool" --lib "$lib" --key-dir "$work/keys" "$@" 3<"$work/pins"; }

printf 'Admin-Pin-1\nUser-Pin-1\n' >"$work/pins"
sk --pin-fd 3 apps create TOUR
printf 'User-Pin-1\n' >"$work/pins"
sk --app TOUR --pin-fd 3 containers create SIGNER
sk --app TOUR --pin-fd 3 --container SIGNER keygen --out "$work/pub.pem"
printf 'a message from the tour\n' >"$work/msg"
sk --app TOUR --pin-fd 3 --container SIGNER sign --in "$work/msg" --out "$work/sig.der"
echo "\$ openssl dgst -sm3 -verify pub.pem -signature sig.der -sigopt distid:1234567812345678 msg"
openssl dgst -sm3 -verify "$work/pub.pem" -signature "$work/sig.der" -sigopt distid:1234567812345678 "$work/msg"
echo
# The table lists what the soft key does not do as it is; its exit code says
# whether every call behaved as the interface expects.
set +e
sk conformance
echo "(conformance exit code $?)"
