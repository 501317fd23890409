#!/usr/bin/env bash
# The FAT volume layer through fattool: format a partitioned FAT32 image,
# put files with long and Chinese names, list them, read one back, and let
# dosfstools check the volume.
set -euo pipefail
build=$(cd "$1" && pwd)
fattool=$build/tools/fattool/fattool
if [ ! -x "$fattool" ]; then
  echo "fattool: not built yet"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/secure-area.img
run() {
  local shown="\$ fattool" a
  for a in "$@"; do
    [[ $a == *" "* ]] && a="\"$a\""
    shown+=" $a"
  done
  echo "$shown" | sed "s|$work/||g"
  "$fattool" "$@" | sed "s|$work/||g; s/^/  /"
}
printf 'Quarterly key inventory\n' > "$work/inventory.txt"
printf '密钥备份记录\n' > "$work/backup.txt"
head -c 200000 /dev/urandom > "$work/blob.bin"
run mkfs "$img" --size-mb 64 --type fat32
run mkdir "$img" "/证书 Certificates"
run put "$img" "$work/inventory.txt" "/Quarterly Key Inventory 2020.txt"
run put "$img" "$work/backup.txt" "/证书 Certificates/密钥备份记录.txt"
run put "$img" "$work/blob.bin" "/证书 Certificates/a rather long binary file name.bin"
run ls "$img"
run ls "$img" "/证书 Certificates"
run get "$img" "/证书 Certificates/密钥备份记录.txt" "$work/back.txt"
echo "  read back: $(cat "$work/back.txt")"
run df "$img"
# fsck.fat checks the volume itself, which starts at sector 63 behind the
# partition table.
dd if="$img" of="$work/volume" bs=512 skip=63 status=none
echo "\$ fsck.fat -n (the partition of secure-area.img)"
if fsck.fat -n "$work/volume" | sed "s|$work/||g; s/^/  /"; then
  echo "  fsck.fat exit status 0: the volume is clean"
else
  echo "  fsck.fat reported problems"
  exit 1
fi
