#!/usr/bin/env bash
# TIFF write speed against libtiff's tiffcp and ImageMagick: a 12-megapixel photograph-like
# image written uncompressed and with LZW, and a 12-megapixel bilevel page written with
# T.6 (Group 4), the same work for every tool, timed in one run and printed as ratios.
# Each tool reads a source whose decoding is plain copying and writes the TIFF: we and
# ImageMagick read an uncompressed BMP (24-bit, or 1-bit for the page), tiffcp the same
# pixels as an uncompressed TIFF. LZW: horizontal differencing (predictor 2) for all three,
# which is what our writer does for 8-bit RGB.
# Usage: bench/tiffwrite.sh [runs per measurement, default 3]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_build
photo=$(bench_photo)
w=$BENCH_WORK/tiffwrite
mkdir -p "$w"
im=/usr/bin/convert
tiffcp=/usr/bin/tiffcp
[ -x "$tiffcp" ] || { echo "tiffwrite.sh: $tiffcp is missing (libtiff-tools)" >&2; exit 1; }

# Inputs, made once by ImageMagick: the photograph, and a page of text-like strokes.
[ -s "$w/photo.bmp" ] || $im "$photo" -type truecolor BMP3:"$w/photo.bmp"
[ -s "$w/photo.tif" ] || $im "$photo" -type truecolor -compress none "$w/photo.tif"
if [ ! -s "$w/page.bmp" ]; then
  $im -size 4000x3000 xc:white -fill black -stroke black -strokewidth 3 \
    -draw "$(for i in $(seq 0 40 2960); do printf 'line 100,%d 3900,%d ' "$i" "$((i + 7))"; done)" \
    -draw "$(for i in $(seq 0 97 3900); do printf 'circle %d,1500 %d,1530 ' "$i" "$i"; done)" \
    -threshold 50% -type bilevel "$w/page.png"
  $im "$w/page.png" -type bilevel BMP3:"$w/page.bmp"
  $im "$w/page.png" -type bilevel -depth 1 -compress none "$w/page.tif"
fi

echo "4000 x 3000 pixels, median of $runs runs; ratio = ours / peer"
pv() { "$PVCONVERT" "$1" "$w/out-pv.tif" "$2"; }
row() {  # label, our source, compression, tiffcp -c, ImageMagick -compress, tiffcp/IM source
  local label=$1 src=$2 comp=$3 cp=$4 imc=$5 tsrc=$6 extra=()
  [ "$comp" = lzw ] && extra=(-define tiff:predictor=2)
  local ours cpt imt
  ours=$(bench_time "$runs" pv "$src" "$comp")
  cpt=$(bench_time "$runs" "$tiffcp" -c "$cp" "$tsrc" "$w/out-cp.tif")
  imt=$(bench_time "$runs" $im "$src" -compress "$imc" "${extra[@]}" "$w/out-im.tif")
  bench_row "$label" "$ours" "$cpt" tiffcp
  bench_row "" "$ours" "$imt" convert
  printf '%-36s ours %s  tiffcp %s  convert %s bytes\n' "" "$(stat -c %s "$w/out-pv.tif")" \
    "$(stat -c %s "$w/out-cp.tif")" "$(stat -c %s "$w/out-im.tif")"
}
row "RGB uncompressed" "$w/photo.bmp" none none None "$w/photo.tif"
row "RGB LZW (predictor 2)" "$w/photo.bmp" lzw lzw:2 LZW "$w/photo.tif"
row "bilevel T.6 (Group 4)" "$w/page.bmp" g4 g4 Group4 "$w/page.tif"
rm -f "$w"/out-pv.tif "$w"/out-cp.tif "$w"/out-im.tif
