#!/usr/bin/env bash
# Colour management speed against ImageMagick: a folder of CMYK JPEGs with their press
# profile made sRGB and written as PNG, by pictavert-cli (one job) and by ImageMagick's
# mogrify with -profile, timed and printed as a ratio (ours / ImageMagick). Small inputs,
# one run by default.
# Usage: bench/colour.sh [runs per measurement, default 1]
source "$(dirname "$0")/lib.sh"
runs=${1:-1}
press=/usr/share/color/icc/ghostscript/default_cmyk.icc
srgb=/usr/share/color/icc/colord/sRGB.icc
for f in "$press" "$srgb"; do
  [ -s "$f" ] || { echo "colour: $f is missing (scripts/install-deps installs it)"; exit 0; }
done
cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
  -DPV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pictavert-cli >/dev/null
cli="$BENCH_BUILD/cli/pictavert-cli"
w=$BENCH_WORK/colour
mkdir -p "$w/cmyk"
# Eight 1600x1200 CMYK JPEGs carrying the press profile, made once by ImageMagick.
for i in 1 2 3 4 5 6 7 8; do
  f="$w/cmyk/press$i.jpg"
  [ -s "$f" ] || /usr/bin/convert -size 1600x1200 plasma:fractal -seed "$i" -profile "$srgb" \
    -profile "$press" -quality 90 "$f"
done

ours() { rm -rf "$w/out-pv"; "$cli" -q -j 1 -t png -o "$w/out-pv" "$w/cmyk"; }
peer() { rm -rf "$w/out-im"; mkdir -p "$w/out-im"; /usr/bin/mogrify -path "$w/out-im" -profile "$srgb" -format png "$w"/cmyk/*.jpg; }

echo "8 CMYK JPEGs (1600x1200, press profile) -> sRGB PNG, median of $runs runs"
bench_row "CMYK JPEG -> PNG through profiles" "$(bench_time "$runs" ours)" "$(bench_time "$runs" peer)" mogrify
rm -rf "$w/out-pv" "$w/out-im"
