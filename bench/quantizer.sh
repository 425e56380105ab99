#!/usr/bin/env bash
# Colour quantizer against ImageMagick on a 12-megapixel photograph: time to reduce it to
# 256 colours (our neural net) and to 16 colours (our box split), each including reading the
# PPM and writing the mapped image, and the PSNR of the mapped image against the original.
# ImageMagick dithers by default; its undithered result (+dither) is shown as well.
# Usage: bench/quantizer.sh   (PV_BENCH_RUNS=N for the number of timed runs, default 3)
source "$(dirname "$0")/lib.sh"
bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvquantize >/dev/null
PVQUANTIZE="$BENCH_BUILD/bench/pvquantize"
runs=${PV_BENCH_RUNS:-3}
photo=$(bench_photo)

# User + system CPU seconds of one run: steadier than wall time on a shared machine, and it
# shows work spread over several threads (ImageMagick uses OpenMP).
cpu_time() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%.3f", $1 + $2}'
}

psnr() {
  # compare exits 1 when the images differ; the metric goes to stderr.
  /usr/bin/compare -metric PSNR "$1" "$2" null: 2>&1 | awk '{print $1}' || true
}

echo "photo: $photo ($(/usr/bin/identify -format '%wx%h, %k colours' "$photo"))"
for n in 256 16; do
  ours_out="$BENCH_WORK/quant-ours-$n.ppm"
  im_out="$BENCH_WORK/quant-im-$n.ppm"
  im_plain_out="$BENCH_WORK/quant-im-nodither-$n.ppm"
  ours=$(bench_time "$runs" "$PVQUANTIZE" "$photo" "$n" "$ours_out")
  im=$(bench_time "$runs" /usr/bin/convert "$photo" -colors "$n" "$im_out")
  im_plain=$(bench_time "$runs" /usr/bin/convert "$photo" +dither -colors "$n" "$im_plain_out")
  bench_row "quantize to $n colours" "$ours" "$im" "imagemagick"
  bench_row "quantize to $n colours (+dither)" "$ours" "$im_plain" "imagemagick"
  printf '  CPU seconds: ours %s  imagemagick %s  imagemagick +dither %s\n' \
    "$(cpu_time "$PVQUANTIZE" "$photo" "$n" "$ours_out")" \
    "$(cpu_time /usr/bin/convert "$photo" -colors "$n" "$im_out")" \
    "$(cpu_time /usr/bin/convert "$photo" +dither -colors "$n" "$im_plain_out")"
  echo "  ours: $("$PVQUANTIZE" "$photo" "$n" "$ours_out")"
  printf '  PSNR dB: ours %s  imagemagick %s  imagemagick +dither %s\n' \
    "$(psnr "$photo" "$ours_out")" "$(psnr "$photo" "$im_out")" "$(psnr "$photo" "$im_plain_out")"
done
