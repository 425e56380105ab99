#!/usr/bin/env bash
# TIFF reading speed against libtiff (tiffcp to an uncompressed file), ImageMagick and libvips
# on a 12-megapixel RGB photograph stored with LZW and with Deflate, and on a bilevel page of
# the same size stored with CCITT G4. Ours is bench/tiffbench: our TIFF reader only.
# Usage: bench/tiff.sh [runs]   (median of runs, default 3)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${1:-3}

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target tiffbench >/dev/null
TIFFBENCH="$BENCH_BUILD/bench/tiffbench"
IM=/usr/bin/convert
VIPS=$(command -v vips || true)
TIFFCP=$(command -v tiffcp || true)
[ -x "$IM" ] || { echo "tiff.sh: ImageMagick ($IM) is needed" >&2; exit 1; }

ppm=$(bench_photo)
lzw="$BENCH_WORK/photo12mp-lzw.tif"
zip="$BENCH_WORK/photo12mp-zip.tif"
g4="$BENCH_WORK/page12mp-g4.tif"
[ -s "$lzw" ] || "$IM" "$ppm" -compress LZW "$lzw"
[ -s "$zip" ] || "$IM" "$ppm" -compress Zip "$zip"
[ -s "$g4" ] || "$IM" "$ppm" -colorspace Gray -blur 0x2 -auto-level -threshold 50% -type bilevel -compress Group4 "$g4"
out="$BENCH_WORK/tiff-out"
mkdir -p "$out"
mb() { echo "scale=2; $(stat -c %s "$1") / 1048576" | bc -l; }

echo "TIFF reading, 4000x3000, median of $RUNS runs"
for f in "$lzw" "$zip" "$g4"; do
  echo
  echo "-- $(basename "$f") ($(mb "$f") MiB)"
  "$TIFFBENCH" "$f" || { echo "tiff.sh: our reader failed on $f" >&2; exit 1; }
  ours=$(bench_time "$RUNS" "$TIFFBENCH" "$f")
  if [ -n "$TIFFCP" ]; then
    peer=$(bench_time "$RUNS" "$TIFFCP" -c none "$f" "$out/plain.tif")
    bench_row "read" "$ours" "$peer" "tiffcp"
  fi
  peer=$(bench_time "$RUNS" "$IM" "$f" null:)
  bench_row "read" "$ours" "$peer" "ImageMagick"
  if [ -n "$VIPS" ]; then
    peer=$(bench_time "$RUNS" "$VIPS" avg "$f")
    bench_row "read" "$ours" "$peer" "vips"
  fi
done
