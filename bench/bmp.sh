#!/usr/bin/env bash
# BMP speed against ImageMagick: reading and writing a 12-megapixel photograph-like image as a
# 24-bit file and as an 8-bit RLE file, the same work through pvconvert and through
# /usr/bin/convert, timed in one run and printed as ratios (ours / ImageMagick).
# Reads alone: pvconvert saving to an extension that no writer takes (the load runs, the save
# is refused at once) against ImageMagick writing to null:. Writes alone can be compared only
# from a source pvconvert reads in another format (PPM -> BMP24, once PPM is readable); the
# write share of our read + write is printed as well. ImageMagick's time is mostly start-up
# and its pixel cache, so the same difference means nothing for it.
# Usage: bench/bmp.sh [runs per measurement, default 3]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_build
photo=$(bench_photo)
w=$BENCH_WORK/bmp
mkdir -p "$w"
im=/usr/bin/convert

# Inputs, made once by ImageMagick.
[ -s "$w/photo24.bmp" ] || $im "$photo" -type truecolor BMP3:"$w/photo24.bmp"
[ -s "$w/photo8rle.bmp" ] || $im "$photo" -colors 256 -type palette -compress RLE BMP3:"$w/photo8rle.bmp"

pv_read() { "$PVCONVERT" "$1" "$w/out.none" || true; }
pv_conv() { "$PVCONVERT" "$1" "$2"; }
im_read() { $im "$1" null:; }

minus() { echo "$1 - $2" | bc -l; }

echo "12-megapixel image, median of $runs runs"
r24=$(bench_time "$runs" pv_read "$w/photo24.bmp")
r24im=$(bench_time "$runs" im_read "$w/photo24.bmp")
bench_row "BMP24 read" "$r24" "$r24im" convert
rw24=$(bench_time "$runs" pv_conv "$w/photo24.bmp" "$w/out-pv.bmp")
rw24im=$(bench_time "$runs" $im "$w/photo24.bmp" BMP3:"$w/out-im.bmp")
bench_row "BMP24 -> BMP24 (read + write)" "$rw24" "$rw24im" convert
printf '%-36s ours %7.3fs\n' "BMP24 write (read + write - read)" "$(minus "$rw24" "$r24")"
if "$PVCONVERT" "$photo" "$w/out-pv.bmp" >/dev/null 2>&1 && [ -s "$w/out-pv.bmp" ]; then
  bench_row "PPM -> BMP24" "$(bench_time "$runs" pv_conv "$photo" "$w/out-pv.bmp")" \
    "$(bench_time "$runs" $im "$photo" -type truecolor BMP3:"$w/out-im.bmp")" convert
else
  echo "PPM -> BMP24: skipped, pvconvert cannot read PPM yet"
fi

r8=$(bench_time "$runs" pv_read "$w/photo8rle.bmp")
r8im=$(bench_time "$runs" im_read "$w/photo8rle.bmp")
bench_row "BMP8 RLE read" "$r8" "$r8im" convert
# The record says 8 bits with RLE, so our writer quantizes the image again; ImageMagick keeps
# the palette it read.
rw8=$(bench_time "$runs" pv_conv "$w/photo8rle.bmp" "$w/out-pv.bmp")
rw8im=$(bench_time "$runs" $im "$w/photo8rle.bmp" -compress RLE BMP3:"$w/out-im.bmp")
bench_row "BMP8 RLE -> BMP8 RLE (read + write)" "$rw8" "$rw8im" convert
printf '%-36s ours %7.3fs\n' "BMP8 RLE write (read + write - read)" "$(minus "$rw8" "$r8")"
rm -f "$w"/out-pv.* "$w"/out-im.* "$w"/out.none
