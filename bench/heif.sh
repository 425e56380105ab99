#!/usr/bin/env bash
# AVIF and HEIC speed: a photograph as PNG to AVIF and to HEIC and back, timed in one run and
# printed as ratios (ours / peer). Ours is pvconvert (the library's load and save frames
# around our libavif and libheif glue, every core inside one picture); the peers are the
# codec libraries' own tools one file at a time (avifenc/avifdec with -j all, heif-enc and
# heif-convert) and libvips (vips copy, Q as ours). Every tool gets our writers' defaults:
# AVIF quality 60 (quantizer 25, 4:2:0, speed 6), HEIC quality 50.
# Usage: bench/heif.sh [runs per measurement, default 3]; PV_BENCH_SIZE (default 1600x1200)
# is the photograph's size, kept small so the machine is not loaded for long.
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
size=${PV_BENCH_SIZE:-1600x1200}
bench_build
OURS=$PVCONVERT
w=$BENCH_WORK/heif
mkdir -p "$w"
[ -s "$w/photo-$size.png" ] || /usr/bin/convert "$(bench_photo)" -resize "$size!" "$w/photo-$size.png"
photo=$w/photo-$size.png

echo "$size photograph, median of $runs runs, $(nproc) cores"
ours=$(bench_time "$runs" "$OURS" "$photo" "$w/out-pv.avif")
bench_row "PNG -> AVIF" "$ours" "$(bench_time "$runs" avifenc -j all -s 6 --min 25 --max 25 -y 420 \
  "$photo" "$w/out-avifenc.avif")" avifenc
bench_row "PNG -> AVIF" "$ours" "$(bench_time "$runs" vips copy "$photo" "$w/out-vips.avif[Q=60]")" vips
ours=$(bench_time "$runs" "$OURS" "$w/out-avifenc.avif" "$w/back-pv.png")
bench_row "AVIF -> PNG" "$ours" "$(bench_time "$runs" avifdec -j all "$w/out-avifenc.avif" "$w/back-avifdec.png")" avifdec
bench_row "AVIF -> PNG" "$ours" "$(bench_time "$runs" vips copy "$w/out-avifenc.avif" "$w/back-vips.png")" vips

ours=$(bench_time "$runs" "$OURS" "$photo" "$w/out-pv.heic")
bench_row "PNG -> HEIC" "$ours" "$(bench_time "$runs" heif-enc -q 50 "$photo" -o "$w/out-heifenc.heic")" heif-enc
bench_row "PNG -> HEIC" "$ours" "$(bench_time "$runs" vips copy "$photo" "$w/out-vips.heic[Q=50]")" vips
ours=$(bench_time "$runs" "$OURS" "$w/out-heifenc.heic" "$w/back-pv.png")
bench_row "HEIC -> PNG" "$ours" "$(bench_time "$runs" heif-convert "$w/out-heifenc.heic" "$w/back-heif.png")" heif-convert
bench_row "HEIC -> PNG" "$ours" "$(bench_time "$runs" vips copy "$w/out-heifenc.heic" "$w/back-vips.png")" vips
printf '%-36s ours %s  avifenc %s  vips %s bytes\n' "AVIF sizes" "$(stat -c %s "$w/out-pv.avif")" \
  "$(stat -c %s "$w/out-avifenc.avif")" "$(stat -c %s "$w/out-vips.avif")"
printf '%-36s ours %s  heif-enc %s  vips %s bytes\n' "HEIC sizes" "$(stat -c %s "$w/out-pv.heic")" \
  "$(stat -c %s "$w/out-heifenc.heic")" "$(stat -c %s "$w/out-vips.heic")"
rm -f "$w"/out-* "$w"/back-*
