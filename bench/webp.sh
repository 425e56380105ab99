#!/usr/bin/env bash
# WebP speed: a folder of photographs to WebP and back, our one process against libwebp's own
# tools one file at a time (cwebp at quality 80 and effort 4, our writer's defaults; dwebp to
# PNG) and libvips (a shell loop of vips, one process per file, same quality and effort).
# The encoder and decoder are the same library everywhere, so the ratios show what our glue
# and our PNG reader and writer cost. The PNG writers differ (ours: zlib level 5, no
# filtering; dwebp and vips: their libpng defaults), so the decode rows include that.
# Usage: bench/webp.sh [runs per measurement, default 3] [photos, default 8]
source "$(dirname "$0")/lib.sh"
runs=${1:-3}
count=${2:-8}
bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target webpbench >/dev/null
WEBPBENCH="$BENCH_BUILD/bench/webpbench"
VIPS=$(command -v vips || true)
w=$BENCH_WORK/webp
src=$w/src-$count
mkdir -p "$src"
im=/usr/bin/convert

# Photographs, made once: 2000 x 1500 plasma with noise, a different seed each.
for i in $(seq "$count"); do
  [ -s "$src/photo$i.png" ] || $im -size 2000x1500 plasma:fractal -seed "$i" -attenuate 0.2 \
    +noise Gaussian -depth 8 "$src/photo$i.png"
done
# The WebP folder the decode rows read: cwebp's files (ours are the same size and kind).
webps=$w/webp-$count
mkdir -p "$webps"
for f in "$src"/*.png; do
  b=$(basename "$f" .png)
  [ -s "$webps/$b.webp" ] || cwebp -quiet -q 80 -m 4 "$f" -o "$webps/$b.webp"
done

loop_cwebp() { for f in "$src"/*.png; do cwebp -quiet -q 80 -m 4 "$f" -o "$1/$(basename "$f" .png).webp"; done; }
loop_dwebp() { for f in "$webps"/*.webp; do dwebp -quiet "$f" -o "$1/$(basename "$f" .webp).png"; done; }
loop_vips_enc() { for f in "$src"/*.png; do "$VIPS" copy "$f" "$1/$(basename "$f" .png).webp[Q=80,effort=4]"; done; }
loop_vips_dec() { for f in "$webps"/*.webp; do "$VIPS" copy "$f" "$1/$(basename "$f" .webp).png"; done; }

out=$w/out
rm -rf "$out"; mkdir -p "$out"/{ours,cwebp,vips}
echo "$count photographs of 2000 x 1500, median of $runs runs, one file after the other"
ours=$(bench_time "$runs" "$WEBPBENCH" encode "$src" "$out/ours")
bench_row "PNG -> WebP" "$ours" "$(bench_time "$runs" loop_cwebp "$out/cwebp")" cwebp
[ -n "$VIPS" ] && bench_row "PNG -> WebP" "$ours" "$(bench_time "$runs" loop_vips_enc "$out/vips")" vips
printf '%-36s ours %s  cwebp %s bytes\n' "sizes" "$(cat "$out"/ours/*.webp | wc -c)" \
  "$(cat "$out"/cwebp/*.webp | wc -c)"
ours=$(bench_time "$runs" "$WEBPBENCH" decode "$webps" "$out/ours")
bench_row "WebP -> PNG" "$ours" "$(bench_time "$runs" loop_dwebp "$out/cwebp")" dwebp
[ -n "$VIPS" ] && bench_row "WebP -> PNG" "$ours" "$(bench_time "$runs" loop_vips_dec "$out/vips")" vips
rm -rf "$out"
