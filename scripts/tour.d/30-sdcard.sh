#!/usr/bin/env bash
# The SD key: two simulated cards (one answering in single sectors, one in
# multi-sector groups) are mounted, listed and driven through libkestrel,
# then unmounted. Runs in a private mount namespace.
set -euo pipefail
build=$(cd "$1" && pwd)
sim_dir=$build/sim/sdcard
tour=$build/tests/sdkey_tour/sdkey_tour
if [ ! -x "$sim_dir/sdcard_sim" ] || [ ! -x "$tour" ]; then
  echo "SD key: not built yet"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -m --propagation private bash -s "$sim_dir" "$tour" "$work" <<'INNER'
set -euo pipefail
sim_dir=$1 tour=$2 work=$3
cleanup() {
  "$sim_dir/sdcard-stop" "$work/iso" >/dev/null 2>&1 || true
  "$sim_dir/sdcard-stop" "$work/multi" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$sim_dir/sdcard-start" "$work/iso" --variant generic --interface iso7816 --fsname /dev/sdcard-iso
"$sim_dir/sdcard-start" "$work/multi" --variant sg2280 --interface multirw --fsname /dev/sdcard-sg2280
echo "mounted:"
mount | grep -E " $work/(iso|multi) " | sed 's/^/  /'
cd "$work"
# The library echoes its log lines to standard error; keep them in a file.
if ! "$tour" "$work/iso" "$work/multi" 2>"$work/stderr.txt"; then
  tail -n 20 "$work/stderr.txt"
  exit 1
fi
lines=$(wc -l <"$work/CardReader.log")
if grep -qi "C0C1C2C3C4C5" "$work/CardReader.log"; then
  echo "library log ./CardReader.log: $lines lines, and it CONTAINS the stored key-store bytes"
else
  echo "library log ./CardReader.log: $lines lines; the stored key-store bytes do not appear in it"
fi
cleanup
trap - EXIT
echo "unmounted: $(mount | grep -cE " $work/(iso|multi) " || true) simulated cards left in the mount table"
INNER
