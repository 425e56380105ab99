#!/usr/bin/env bash
# PCX, Targa and PPM speed against ImageMagick and netpbm: reading and writing a 12-megapixel
# photograph-like image as a 24-bit run-length PCX, a 24-bit Targa and a binary PPM, the same
# work through pvconvert, /usr/bin/convert and the netpbm converters, timed in one run and
# printed as ratios (ours / theirs).
# Reads alone: pvconvert saving to an extension that no writer takes (the save is refused at
# once) against ImageMagick writing to null: and the netpbm decoder writing PPM to /dev/null
# (netpbm has no read without a write). Writes: from the PPM, which every tool reads fast.
# Usage: bench/pcxtgapnm.sh [runs per measurement, default 3]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_build
photo=$(bench_photo)
w=$BENCH_WORK/pcxtgapnm
mkdir -p "$w"
im=/usr/bin/convert

# Inputs, made once by ImageMagick: 24-bit run-length PCX, 24-bit run-length Targa.
[ -s "$w/photo.pcx" ] || $im "$photo" -type truecolor "$w/photo.pcx"
[ -s "$w/photo.tga" ] || $im "$photo" -type truecolor -compress RLE "$w/photo.tga"

pv_read() { "$PVCONVERT" "$1" "$w/out.none" || true; }
pv_conv() { "$PVCONVERT" "$1" "$2"; }
im_read() { $im "$1" null:; }
np() { sh -c "$1" ; }

echo "12-megapixel image, median of $runs runs"
for fmt in ppm pcx tga; do
  case $fmt in
    ppm) in=$photo; npread="ppmtoppm < '$photo' > /dev/null"; npwrite="ppmtoppm < '$photo' > '$w/out-np.ppm'";;
    pcx) in=$w/photo.pcx; npread="pcxtoppm '$in' > /dev/null"; npwrite="ppmtopcx -24bit '$photo' > '$w/out-np.pcx' 2>/dev/null";;
    tga) in=$w/photo.tga; npread="tgatoppm '$in' > /dev/null"; npwrite="ppmtotga -rgb '$photo' > '$w/out-np.tga' 2>/dev/null";;
  esac
  label=$(echo "$fmt" | tr a-z A-Z)
  r=$(bench_time "$runs" pv_read "$in")
  bench_row "$label read" "$r" "$(bench_time "$runs" im_read "$in")" convert
  bench_row "$label read" "$r" "$(bench_time "$runs" np "$npread")" netpbm
  # Our time includes reading the PPM; so do the peers'.
  wr=$(bench_time "$runs" pv_conv "$photo" "$w/out-pv.$fmt")
  imargs=()
  [ "$fmt" = tga ] && imargs=(-compress RLE)
  bench_row "PPM -> $label" "$wr" "$(bench_time "$runs" $im "$photo" "${imargs[@]}" "$w/out-im.$fmt")" convert
  bench_row "PPM -> $label" "$wr" "$(bench_time "$runs" np "$npwrite")" netpbm
done
ls -l "$w"/out-pv.* "$w"/out-im.* "$w"/out-np.* | awk '{printf "  %-40s %12d bytes\n", $NF, $5}'
rm -f "$w"/out-pv.* "$w"/out-im.* "$w"/out-np.* "$w"/out.none
