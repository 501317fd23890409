#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed files
# (each library's SONAME, no RUNPATH but $ORIGIN, every library an installed
# program or library needs found without help, no build or source path in
# any installed text file), builds a C host program per library once through
# pkg-config and once through find_package, and runs each against the
# installed simulators and the soft key. Last, the installed console runs
# its test suite item against the installed platform server.
#   run_installed.sh BUILD_DIR SOURCE_DIR LIBDIR CMAKE_GENERATOR [console|no-console]
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
libdir=$3
generator=$4
console=${5:-console}
here=$(cd "$(dirname "$0")" && pwd)
libs=(kestrel skf_halcyon vaultdisk_x86_64 Harbor Citadel)
status=0
fail() { echo "FAIL: $*"; status=1; }

work=$(mktemp -d /tmp/skf-installed.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== installed files"
expected=(include/skf/skf.h include/skf/skf_halcyon.h include/skf/vaultdisk.h include/skf/sdkey_interface.h
  include/skf/transport/sdsc_transport.h "$libdir/cmake/skf_media/skf_media-config.cmake"
  "$libdir/cmake/skf_media/skf_media-config-version.cmake"
  bin/fattool bin/usbkey-sim bin/usbkey-run bin/sdcard_sim bin/sdcard-start bin/sdcard-stop
  "$libdir/skf_media/libusbkey_sim.so" "$libdir/skf_media/vendor_skf/softkey/libSKF_kx_x86_64.so"
  bin/tfcard_sim bin/tfcard-start bin/tfcard-stop bin/tfcard-run
  "$libdir/skf_media/vendor_skf_tf/token/libSKF_sd_x86_64.so")
[ "$console" = console ] && expected+=(bin/koruTest_linux bin/zel-platform "$libdir/skf_media/libzel.so")
for lib in "${libs[@]}"; do
  expected+=("$libdir/lib$lib.so" "$libdir/pkgconfig/$lib.pc" "$libdir/cmake/skf_media/skf_media-lib-$lib.cmake")
done
for f in "${expected[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

while IFS= read -r f; do
  rel=${f#$prefix/}
  if readelf -h "$f" >/dev/null 2>&1; then
    dyn=$(readelf -d "$f")
    if [[ $f == *.so ]]; then
      soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
      [ "$soname" = "$(basename "$f")" ] || fail "$rel: SONAME '$soname'"
    fi
    for path in $(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dyn" | tr ':' ' '); do
      [[ $path == '$ORIGIN' || $path == '$ORIGIN/'* ]] || fail "$rel: search path $path"
    done
    # What it needs is found through its own search path or the system's,
    # and what the project installed is taken from this prefix. (Vendor
    # libraries are loaded at run time by name and are not needed here.)
    deps=$(env -u LD_LIBRARY_PATH ldd "$f" 2>&1 || true)
    if grep -q "not found" <<<"$deps"; then
      fail "$rel: $(grep "not found" <<<"$deps" | tr -s ' \t\n' ' ')"
    fi
    for need in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn"); do
      if [ -n "$(find "$prefix" -name "$need" -print -quit)" ]; then
        where=$(sed -n "s/^[[:space:]]*$need => \([^ ]*\).*/\1/p" <<<"$deps")
        [[ $(readlink -f "$where") == "$prefix"/* ]] || fail "$rel: $need from '$where', not the prefix"
      fi
    done
  elif grep -qF -e "$build" -e "$src" "$f"; then
    fail "$rel names the build or source tree"
  fi
done < <(find "$prefix" -type f)
[ $status -eq 0 ] && echo "  every expected file; SONAMEs; search paths only \$ORIGIN; needed libraries found in the prefix; no build paths"

echo "== host programs through pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
mkdir "$work/pc"
for lib in "${libs[@]}"; do
  # shellcheck disable=SC2046
  cc -Wall -Wextra -o "$work/pc/$lib" "$here/hosts/$lib.c" $(pkg-config --cflags --libs "$lib") \
    -Wl,-rpath,"$prefix/$libdir" -ldl || fail "pkg-config build of the $lib host"
done

echo "== host programs through find_package"
cmake -S "$here/consumer" -B "$work/cm" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DHOSTS="$here/hosts" -DLIBS="$(IFS=';'; echo "${libs[*]}")" >"$work/cm.log" 2>&1 \
  && cmake --build "$work/cm" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "find_package build"; }
[ $status -eq 0 ] || exit 1

# The simulated USB key: a secure unit holding a FAT volume.
bin=$prefix/bin
"$bin/usbkey-sim" create "$work/key.img" --unit other:2048 --unit secure:65536 >/dev/null
"$bin/fattool" mkfs "$work/secure.fat" --size-mb 32 >/dev/null
"$bin/usbkey-sim" import "$work/key.img" 1 "$work/secure.fat" >/dev/null
vendor=$prefix/$libdir/skf_media/vendor_skf/softkey

for variant in pc cm; do
  host=$work/$variant
  echo "== run ($variant): libskf_halcyon"
  "$host/skf_halcyon" "$work/keys-$variant" || fail "$variant skf_halcyon host"

  echo "== run ($variant): libvaultdisk_x86_64"
  cp "$work/key.img" "$work/key-$variant.img"
  "$bin/usbkey-run" --dev "sdb=$work/key-$variant.img" -- "$host/vaultdisk_x86_64" 583906 \
    || fail "$variant vaultdisk host"

  echo "== run ($variant): libHarbor"
  cp "$work/key.img" "$work/key-$variant.img"
  mkdir "$work/harbor-$variant"
  (cd "$work/harbor-$variant" && "$bin/usbkey-run" --dev "sdb=$work/key-$variant.img" -- \
     env LD_LIBRARY_PATH="$vendor" "$host/Harbor" sdb "$work/token-$variant" 2>/dev/null) \
    || fail "$variant Harbor host"
done

echo "== run: libCitadel over a simulated TF card"
token=$prefix/$libdir/skf_media/vendor_skf_tf/token
for variant in pc cm; do
  mkdir "$work/tf-$variant"
  # The card's user PIN is the second of the library's default PINs.
  (cd "$work/tf-$variant" && "$bin/tfcard-run" --pin 27049153 -- \
     env LD_LIBRARY_PATH="$token" bash -c '"$1" "$TFCARD_MOUNT"' host "$work/$variant/Citadel" 2>/dev/null) \
    || fail "$variant Citadel host"
done

echo "== run: libkestrel over a simulated SD card"
mkdir "$work/sd"
unshare -m --propagation private bash -s "$bin" "$work" <<'INNER' || fail "kestrel hosts"
set -euo pipefail
bin=$1 work=$2
trap '"$bin/sdcard-stop" "$work/card" >/dev/null 2>&1 || true' EXIT
"$bin/sdcard-start" "$work/card" --variant generic --interface iso7816 --fsname /dev/sdcard-installed
cd "$work/sd"
for variant in pc cm; do
  echo "-- $variant"
  "$work/$variant/kestrel" "$work/card" 2>>"$work/sd/stderr.txt"
done
INNER

[ "$console" = console ] || exit $status
echo "== run: the console's test suite item against the platform server"
# A network namespace of its own, so the console's default port is free.
mkdir "$work/console"
unshare -n bash -s "$bin" "$work/console" >"$work/console/out.txt" 2>&1 <<'INNER' || true
set -euo pipefail
bin=$1 dir=$2
ip link set lo up
"$bin/zel-platform" --state "$dir/state" --pbkdf2-iterations 1000 >"$dir/platform.txt" 2>&1 &
platform=$!
trap 'kill $platform 2>/dev/null; wait $platform 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  grep -q "listening on" "$dir/platform.txt" && break
  kill -0 $platform 2>/dev/null || break
  sleep 0.05
done
cd "$dir"
# Medium 6 (the soft key) in the default directory, item 0, then every
# prompt's default; the first empty answer at the menu ends the console.
rc=0
{ printf '6\n\n0\n'; printf '\n%.0s' $(seq 1 60); } | "$bin/koruTest_linux" || rc=$?
echo "console exit $rc"
INNER
if grep -q "全部成功" "$work/console/out.txt" && grep -q "^console exit 0" "$work/console/out.txt"; then
  echo "  test suite item passed"
else
  cat "$work/console/out.txt" "$work/console/platform.txt" 2>/dev/null | tail -40
  fail "installed console"
fi
exit $status
