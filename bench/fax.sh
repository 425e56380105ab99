#!/usr/bin/env bash
# G4 (T.6) coding of an A4 page at 300 dpi (2480 x 3508, text made by ImageMagick), ours
# against libtiff's tiffcp: encoding from the uncompressed page, decoding the G4 strip.
# Both sides are whole processes reading and writing files.
# Usage: bench/fax.sh [runs]   (median of runs, default 5)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${1:-5}

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvfaxbench >/dev/null
FAXBENCH="$BENCH_BUILD/bench/pvfaxbench"
TIFFCP=$(command -v tiffcp) || { echo "fax.sh: tiffcp is needed" >&2; exit 1; }

W=2480 H=3508
page="$BENCH_WORK/page-a4.pbm"
none="$BENCH_WORK/page-a4-none.tif"
if [ ! -s "$page" ]; then
  args=()
  for i in $(seq 0 60); do
    args+=(-annotate "+150+$((250 + i * 52))" "Line $i: The quick brown fox jumps over the lazy dog. 0123456789 ITU-T T.4 / T.6")
  done
  /usr/bin/convert -size ${W}x${H} xc:white -font DejaVu-Sans -pointsize 34 "${args[@]}" \
    -draw "rectangle 150,150 2330,156" -monochrome "$page"
fi
[ -s "$none" ] || /usr/bin/convert "$page" -depth 1 -compress none "$none"
"$TIFFCP" -c g4 -r $H "$none" "$BENCH_WORK/page-a4-g4.tif"

ours_enc=$(bench_time "$RUNS" "$FAXBENCH" encode "$page" "$BENCH_WORK/ours.g4")
peer_enc=$(bench_time "$RUNS" "$TIFFCP" -c g4 -r $H "$none" "$BENCH_WORK/peer-g4.tif")
ours_dec=$(bench_time "$RUNS" "$FAXBENCH" decode "$BENCH_WORK/ours.g4" $W $H "$BENCH_WORK/ours.raw")
peer_dec=$(bench_time "$RUNS" "$TIFFCP" -c none "$BENCH_WORK/page-a4-g4.tif" "$BENCH_WORK/peer-none.tif")

echo "G4 of a ${W}x${H} text page: ours $(stat -c %s "$BENCH_WORK/ours.g4") bytes, libtiff $(stat -c %s "$BENCH_WORK/peer-g4.tif") bytes (file)"
bench_row "G4 encode 2480x3508 page" "$ours_enc" "$peer_enc" "tiffcp"
bench_row "G4 decode 2480x3508 page" "$ours_dec" "$peer_dec" "tiffcp"
# Our decoded rows must be the page itself.
if tail -c $(( (W + 7) / 8 * H )) "$page" | cmp -s - "$BENCH_WORK/ours.raw"; then
  echo "our G4 decodes to the page: yes"
else
  echo "our G4 decodes to the page: NO" >&2
  exit 1
fi
