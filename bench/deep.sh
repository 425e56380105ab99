#!/usr/bin/env bash
# 16-bit colour: a 16-bit RGB TIFF (LZW, horizontal predictor) converted to a 16-bit PNG by
# pictavert-cli (-j 1) and by ImageMagick (convert in.tif out.png, at our PNG writer's
# defaults: zlib level 5, no row filter). Prints wall times and ours over ImageMagick's, the
# median of N runs (default 3; set PV_BENCH_RUNS). The picture is 2400x1600 by default
# (PV_BENCH_SIZE), made once by ImageMagick.
# Environment: PV_BENCH_CLI, a pictavert-cli to time instead of building one.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs=${PV_BENCH_RUNS:-3}
size=${PV_BENCH_SIZE:-2400x1600}
IM=/usr/bin/convert
[ -x "$IM" ] || { echo "deep.sh: ImageMagick ($IM) is needed" >&2; exit 1; }

OURS=${PV_BENCH_CLI:-}
if [ -z "$OURS" ]; then
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
    -DPV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pictavert-cli >/dev/null
  OURS="$BENCH_BUILD/cli/pictavert-cli"
fi

src="$BENCH_WORK/deep-$size.tif"
[ -s "$src" ] || "$IM" -seed 7 -size "$size" plasma:fractal -attenuate 0.2 +noise Gaussian -depth 16 \
  -compress lzw -define tiff:predictor=2 "$src"
out="$BENCH_WORK/deep-out"
mkdir -p "$out"

ours() { "$OURS" -q -j 1 -e overwrite -t png -o "$out" "$src"; }
magick() { "$IM" "$src" -define png:compression-level=5 -define png:compression-filter=0 "$out/im.png"; }

echo "16-bit TIFF to PNG, $size ($(stat -c %s "$src") bytes), median of $runs runs"
bench_row "16-bit TIFF to PNG" "$(bench_time "$runs" ours)" "$(bench_time "$runs" magick)" "ImageMagick"
echo "output: ours $(stat -c %s "$out/$(basename "${src%.tif}").png") bytes, ImageMagick $(stat -c %s "$out/im.png") bytes"
