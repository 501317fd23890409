#!/usr/bin/env bash
# libHarbor over a simulated USB key, with the soft key standing in for the
# key vendor's SKF library: the key's secure area gets a FAT volume, libHarbor
# enumerates, connects (secure-area login, default application, default PIN,
# mount), keeps a file there, signs through the forwarded calls and
# disconnects. The simulated key lives in a private /dev for the run only.
set -euo pipefail
build=$1
tour="$build/ukey/harbor_tour"
sim="$build/sim/usbkey/usbkey-sim"
run="$build/sim/usbkey/usbkey-run"
fattool="$build/tools/fattool/fattool"
vendor="$build/sim/vendor_skf/softkey"
for f in "$tour" "$sim" "$run" "$fattool" "$vendor/libSKF_kx_x86_64.so"; do
  if [ ! -e "$f" ]; then
    echo "libHarbor: ${f#$build/} not built, step skipped"
    exit 0
  fi
done
work=$(mktemp -d /tmp/harbor-tour.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "simulated USB key:"
"$sim" create "$work/key.img" --unit other:2048 --unit secure:65536 >/dev/null
"$sim" info "$work/key.img" | sed -n 's/^/  /; /unit [0-9]/p'
"$fattool" mkfs "$work/secure.fat" --size-mb 32 | sed "s|$work/||; s/^/  secure area: /"
"$sim" import "$work/key.img" 1 "$work/secure.fat" >/dev/null

echo "starting the simulator: key image shown as /dev/sdb in a private /dev"
mkdir "$work/run"
(cd "$work/run" && "$run" --dev "sdb=$work/key.img" -- \
  env LD_LIBRARY_PATH="$vendor" "$tour" sdb "$work/ukey" 2>/dev/null \
  | grep -v -e '^store log file' -e '^elog' )
echo "simulator stopped; its private /dev is gone with the run"

echo "the secure area afterwards, read with fattool:"
"$sim" export "$work/key.img" 1 "$work/secure.out" >/dev/null
"$fattool" ls "$work/secure.out" | sed 's/^/  /'
"$fattool" get "$work/secure.out" tour.txt "$work/tour.txt"
echo "  tour.txt: \"$(cat "$work/tour.txt")\""
echo "libHarbor log lines written: $(wc -l < "$work/run/log/elog_file.log")"
