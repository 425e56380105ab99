#!/usr/bin/env bash
# JPEG speed on a 12-megapixel photograph, as ratios in one run:
#   decode: our reader vs bare codec calls into the same kind of image (the floor for our
#           glue), djpeg and ImageMagick
#   encode: our writer (PPM in, quality 80) vs the same PPM reading plus bare codec calls
#           (the floor for our glue), cjpeg -quality 80 and ImageMagick
#   convert: JPEG to JPEG through pvconvert vs djpeg | cjpeg and ImageMagick
# Each figure is the median of N runs (default 5; set PV_BENCH_RUNS).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs=${PV_BENCH_RUNS:-5}

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvjpegbench >/dev/null
PVJPEG="$BENCH_BUILD/bench/pvjpegbench"
for tool in /usr/bin/djpeg /usr/bin/cjpeg /usr/bin/convert; do
  [ -x "$tool" ] || { echo "jpeg.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

ppm=$(bench_photo)
jpg="$BENCH_WORK/photo12mp.jpg"
[ -s "$jpg" ] || /usr/bin/cjpeg -quality 90 -outfile "$jpg" "$ppm"
out="$BENCH_WORK/out"

ours=$(bench_time "$runs" "$PVJPEG" decode "$jpg")
bare=$(bench_time "$runs" "$PVJPEG" floordecode "$jpg")
floor=$(bench_time "$runs" /usr/bin/djpeg -outfile /dev/null "$jpg")
magick=$(bench_time "$runs" /usr/bin/convert "$jpg" ppm:/dev/null)
bench_row "decode 12 MP" "$ours" "$bare" "bare codec"
bench_row "decode 12 MP" "$ours" "$floor" "djpeg"
bench_row "decode 12 MP" "$ours" "$magick" "ImageMagick"

ours=$(bench_time "$runs" "$PVJPEG" encode "$ppm" "$out-ours.jpg")
bare=$(bench_time "$runs" "$PVJPEG" floor "$ppm" "$out-bare.jpg")
floor=$(bench_time "$runs" /usr/bin/cjpeg -quality 80 -outfile "$out-cjpeg.jpg" "$ppm")
magick=$(bench_time "$runs" /usr/bin/convert "$ppm" -quality 80 "$out-magick.jpg")
bench_row "encode 12 MP (q80)" "$ours" "$bare" "bare codec"
bench_row "encode 12 MP (q80)" "$ours" "$floor" "cjpeg"
bench_row "encode 12 MP (q80)" "$ours" "$magick" "ImageMagick"

ours=$(bench_time "$runs" "$PVCONVERT" "$jpg" "$out-conv.jpg")
floor=$(bench_time "$runs" sh -c "/usr/bin/djpeg '$jpg' | /usr/bin/cjpeg -quality 80 -outfile '$out-pipe.jpg'")
magick=$(bench_time "$runs" /usr/bin/convert "$jpg" -quality 80 "$out-magick2.jpg")
bench_row "convert JPEG to JPEG" "$ours" "$floor" "djpeg|cjpeg"
bench_row "convert JPEG to JPEG" "$ours" "$magick" "ImageMagick"
