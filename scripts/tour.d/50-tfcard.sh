#!/usr/bin/env bash
# libCitadel over a simulated secure TF card, with the working token standing
# in for the card vendor's SKF library: the card's maker prepares the hidden
# area, libCitadel enumerates, connects (the card takes the second default
# PIN), repairs a wiped root-directory sector, keeps a file there, passes
# the access-state gate after a logout and disconnects. The hidden area is
# then read with fattool.
set -euo pipefail
build=$1
tour="$build/tfcard/citadel_tour"
run="$build/sim/tfcard/tfcard-run"
fattool="$build/tools/fattool/fattool"
vendor="$build/sim/vendor_skf_tf/token"
for f in "$tour" "$run" "$build/sim/tfcard/tfcard_sim" "$fattool" "$vendor/libSKF_sd_x86_64.so"; do
  if [ ! -e "$f" ]; then
    echo "libCitadel: ${f#$build/} not built, step skipped"
    exit 0
  fi
done
work=$(mktemp -d /tmp/citadel-tour.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"

echo "simulated TF card (user PIN 27049153), hidden area made by the card's maker:"
(cd "$work/run" && "$run" --mount "$work/card" --image "$work/hidden.img" --pin 27049153 -- \
  env LD_LIBRARY_PATH="$vendor" "$tour" "$work/card" 2>/dev/null \
  | grep -v -e '^store log file' -e '^elog')
echo "card unmounted and simulator stopped"

echo "the hidden area afterwards, read with fattool:"
"$fattool" ls "$work/hidden.img" | sed 's/^/  /'
"$fattool" get "$work/hidden.img" tour.txt "$work/tour.txt"
echo "  tour.txt: \"$(cat "$work/tour.txt")\""
echo "libCitadel log lines written: $(wc -l < "$work/run/log/elog_file.log")"
