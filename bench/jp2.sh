#!/usr/bin/env bash
# JPEG 2000 speed against OpenJPEG's own tools and ImageMagick on a 12-megapixel photograph:
# decoding a lossless JP2, decoding a lossy one (ratio 10), and lossless encoding, timed in
# one run and printed as ratios (ours / peer). Decoding: pvload against opj_decompress
# writing a PPM (single thread, its default, and with every core) and ImageMagick reading to
# null:. Encoding: pvconvert from a 24-bit BMP (reading it costs a few milliseconds, measured
# and shown) against opj_compress and ImageMagick from the same pixels as PPM. All of them use
# OpenJPEG underneath, so the ratios show what each one's glue costs.
# Usage: bench/jp2.sh [runs per measurement, default 3]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvload >/dev/null
PVLOAD="$BENCH_BUILD/bench/pvload"
photo=$(bench_photo)
w=$BENCH_WORK/jp2
mkdir -p "$w"
im=/usr/bin/convert

# Inputs, made once by the peers.
[ -s "$w/photo.bmp" ] || $im "$photo" -type truecolor BMP3:"$w/photo.bmp"
[ -s "$w/lossless.jp2" ] || opj_compress -i "$photo" -o "$w/lossless.jp2" >/dev/null
[ -s "$w/lossy.jp2" ] || opj_compress -i "$photo" -o "$w/lossy.jp2" -r 10 -I >/dev/null

echo "12-megapixel image, median of $runs runs, $(nproc) cores"
for f in lossless lossy; do
  ours=$(bench_time "$runs" "$PVLOAD" "$w/$f.jp2")
  bench_row "decode $f" "$ours" "$(bench_time "$runs" opj_decompress -i "$w/$f.jp2" -o "$w/out-opj.ppm")" opj_decompress
  bench_row "decode $f" "$ours" \
    "$(bench_time "$runs" opj_decompress -threads ALL_CPUS -i "$w/$f.jp2" -o "$w/out-opj.ppm")" "opj -threads"
  bench_row "decode $f" "$ours" "$(bench_time "$runs" $im "$w/$f.jp2" null:)" convert
done

bmp=$(bench_time "$runs" "$PVLOAD" "$w/photo.bmp")
printf '%-36s ours %7.3fs\n' "(BMP read inside the encode rows)" "$bmp"
ours=$(bench_time "$runs" "$PVCONVERT" "$w/photo.bmp" "$w/out-pv.jp2")
bench_row "encode lossless" "$ours" "$(bench_time "$runs" opj_compress -i "$photo" -o "$w/out-opj.jp2")" opj_compress
bench_row "encode lossless" "$ours" "$(bench_time "$runs" $im "$photo" -quality 0 "$w/out-im.jp2")" convert
printf '%-36s ours %s  opj_compress %s  convert %s bytes\n' "sizes" "$(stat -c %s "$w/out-pv.jp2")" \
  "$(stat -c %s "$w/out-opj.jp2")" "$(stat -c %s "$w/out-im.jp2")"
rm -f "$w"/out-*
