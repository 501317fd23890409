#!/bin/bash
# Builds a whole-disk image holding a FAT volume with the card's command file,
# for the simulated SD card's raw-device mode (sdcard_sim --raw IMAGE).
#
#   make-disk-image.sh [--fat 16|32] [--partition] [--long-name]
#                      [--no-command-file] [--add FILE]... OUTPUT
#
#   --fat 16|32          file-system type (default 16)
#   --partition          put an MBR partition table in front; the volume is
#                        the first partition, starting at sector 2048
#   --long-name          create the command file under the lower-case long
#                        name "meridian.crd" with the numbered short alias
#                        MERIDI~1.CRD (a long-name entry followed by the alias)
#   --no-command-file    leave the command file out
#   --add FILE           copy FILE into the root directory as well
#
# Needs mkfs.fat (dosfstools) and mcopy (mtools). The command file is
# 0x7F000 zero bytes, written first, so its clusters are one run.
set -euo pipefail

fat=16
partition=0
longname=0
command=1
extra=()
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --fat) fat=$2; shift 2 ;;
    --partition) partition=1; shift ;;
    --long-name) longname=1; shift ;;
    --no-command-file) command=0; shift ;;
    --add) extra+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "make-disk-image.sh: unknown option $1" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
if [ -z "$out" ] || { [ "$fat" != 16 ] && [ "$fat" != 32 ]; }; then
  echo "usage: make-disk-image.sh [--fat 16|32] [--partition] [--long-name] [--no-command-file] [--add FILE]... OUTPUT" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vol=$work/volume.img

if [ "$fat" = 16 ]; then
  size_mib=16
  mkfs_opts=(-F 16)
else
  size_mib=40
  mkfs_opts=(-F 32 -s 1)
fi
hidden=0
[ "$partition" = 1 ] && hidden=2048
truncate -s "${size_mib}M" "$vol"
mkfs.fat "${mkfs_opts[@]}" -h "$hidden" -i 5D1C0A2D "$vol" >/dev/null

u8()  { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N 2 --endian=little "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N 4 --endian=little "$1" | tr -d ' '; }
put_hex() {  # put_hex FILE OFFSET HEX
  printf "$(echo "$3" | sed 's/../\\x&/g')" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

if [ "$command" = 1 ]; then
  head -c $((0x7F000)) /dev/zero > "$work/command"
  if [ "$longname" = 1 ]; then
    # mtools stores a mixed-case name as a long-name entry plus the plain
    # alias; the entries are then turned into the lower-case long name with
    # a numbered alias, as other systems write them.
    mcopy -i "$vol" "$work/command" "::Meridian.Crd"
  else
    mcopy -i "$vol" "$work/command" "::MERIDIAN.CRD"
  fi
fi
for f in "${extra[@]}"; do
  mcopy -i "$vol" "$f" "::$(basename "$f")"
done

if [ "$command" = 1 ] && [ "$longname" = 1 ]; then
  reserved=$(u16 "$vol" 14)
  fats=$(u8 "$vol" 16)
  if [ "$fat" = 16 ]; then
    root=$(( (reserved + fats * $(u16 "$vol" 22)) * 512 ))
  else
    spc=$(u8 "$vol" 13)
    root=$(( (reserved + fats * $(u32 "$vol" 36) + ($(u32 "$vol" 44) - 2) * spc) * 512 ))
  fi
  entry=-1
  for i in $(seq 0 15); do
    e=$((root + 32 * i))
    if [ "$(u8 "$vol" "$e")" = 65 ] && [ "$(u8 "$vol" $((e + 11)))" = 15 ]; then
      entry=$e
      break
    fi
  done
  if [ "$entry" -lt 0 ]; then
    echo "make-disk-image.sh: no long-name entry found" >&2
    exit 1
  fi
  alias=MERIDI~1CRD
  sum=0
  for ((k = 0; k < 11; k++)); do
    c=$(printf '%d' "'${alias:k:1}")
    sum=$(( ((sum & 1) << 7) + (sum >> 1) + c ))
    sum=$(( sum & 255 ))
  done
  # Long-name entry: sequence 0x41, "meridian.crd" and its terminating NUL.
  name=meridian.crd
  chars=()
  for ((k = 0; k < 12; k++)); do chars+=("$(printf '%02x00' "'${name:k:1}")"); done
  chars+=("0000")
  lfn="41${chars[0]}${chars[1]}${chars[2]}${chars[3]}${chars[4]}0f00$(printf '%02x' "$sum")"
  lfn+="${chars[5]}${chars[6]}${chars[7]}${chars[8]}${chars[9]}${chars[10]}0000${chars[11]}${chars[12]}"
  put_hex "$vol" "$entry" "$lfn"
  put_hex "$vol" $((entry + 32)) "$(printf '%s' "$alias" | od -An -tx1 | tr -d ' \n')"
  put_hex "$vol" $((entry + 32 + 12)) "00"
fi

if [ "$partition" = 1 ]; then
  sectors=$((size_mib * 2048))
  type=06
  [ "$fat" = 32 ] && type=0c
  truncate -s $(( (2048 + sectors) * 512 )) "$work/disk.img"
  dd if="$vol" of="$work/disk.img" bs=512 seek=2048 conv=notrunc,sparse status=none
  le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  put_hex "$work/disk.img" 446 "00feffff${type}feffff$(le32 2048)$(le32 "$sectors")"
  put_hex "$work/disk.img" 510 "55aa"
  mv "$work/disk.img" "$out"
else
  mv "$vol" "$out"
fi
