#!/usr/bin/env bash
# PNG speed against ImageMagick and libvips on a 12-megapixel photograph: decoding, and
# encoding at zlib levels 5 and 9, with output sizes. Every tool encodes from the same
# stored (level 0) PNG, so each pays the same small decoding cost; decoding is timed on the
# photo as ImageMagick writes it by default (adaptive filters, level 7).
# Usage: bench/png.sh [runs]   (median of runs, default 3)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${1:-3}

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pngbench >/dev/null
PNGBENCH="$BENCH_BUILD/bench/pngbench"
IM=/usr/bin/convert
VIPS=$(command -v vips || true)
[ -x "$IM" ] || { echo "png.sh: ImageMagick ($IM) is needed" >&2; exit 1; }

ppm=$(bench_photo)
stored="$BENCH_WORK/photo12mp-stored.png"
photo="$BENCH_WORK/photo12mp.png"
[ -s "$stored" ] || "$IM" "$ppm" -define png:compression-level=0 -define png:compression-filter=0 "$stored"
[ -s "$photo" ] || "$IM" "$ppm" "$photo"
out="$BENCH_WORK/png-out"
mkdir -p "$out"

size_of() { stat -c %s "$1"; }
mb() { echo "scale=2; $1 / 1048576" | bc -l; }

echo "PNG, 12 megapixels ($(/usr/bin/identify -format '%wx%h' "$photo" 2>/dev/null || echo 4000x3000)), median of $RUNS runs"
echo
echo "-- decoding $(basename "$photo") ($(mb "$(size_of "$photo")") MiB)"
ours=$(bench_time "$RUNS" "$PNGBENCH" decode "$photo")
peer=$(bench_time "$RUNS" "$IM" "$photo" null:)
bench_row "decode" "$ours" "$peer" "ImageMagick"
if [ -n "$VIPS" ]; then
  peer=$(bench_time "$RUNS" "$VIPS" avg "$photo")
  bench_row "decode" "$ours" "$peer" "vips"
fi

# Ours with filter none (our default) and Paeth; ImageMagick and vips with their defaults.
for level in 5 9; do
  echo
  echo "-- encoding at level $level (input: stored PNG)"
  # ImageMagick: quality = level x 10 + 5 (adaptive filtering, its default for photos)
  im=$(bench_time "$RUNS" "$IM" "$stored" -quality "${level}5" "$out/im-l$level.png")
  if [ -n "$VIPS" ]; then
    vp=$(bench_time "$RUNS" "$VIPS" pngsave "$stored" "$out/vips-l$level.png" --compression "$level")
  fi
  for filter in 0 2; do
    label="encode l$level filter $([ $filter = 0 ] && echo none || echo Paeth)"
    ours=$(bench_time "$RUNS" "$PNGBENCH" encode "$stored" "$out/ours-l$level-f$filter.png" "$level" "$filter")
    bench_row "$label" "$ours" "$im" "ImageMagick"
    if [ -n "$VIPS" ]; then bench_row "$label" "$ours" "$vp" "vips"; fi
  done
  printf '   sizes MiB: ours none %s, ours Paeth %s, ImageMagick %s' \
    "$(mb "$(size_of "$out/ours-l$level-f0.png")")" "$(mb "$(size_of "$out/ours-l$level-f2.png")")" \
    "$(mb "$(size_of "$out/im-l$level.png")")"
  if [ -n "$VIPS" ]; then printf ', vips %s' "$(mb "$(size_of "$out/vips-l$level.png")")"; fi
  echo
done
