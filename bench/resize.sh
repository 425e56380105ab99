#!/usr/bin/env bash
# Resizing a folder of 12 large pictures (the ukui wallpapers: 5 JPEG, 7 PNG, 3640x2400 to
# 3840x2400) to fit 1920x1080 and saving them as JPEG at quality 80, timed against
# ImageMagick (mogrify -resize, Lanczos for shrinking, its threads) and libvips
# (vipsthumbnail: one process for the folder, its threads, JPEG shrink-on-load). Ours runs
# with one job (-j 1) and with one job per core; Lanczos is the filter everywhere. Prints
# wall time per batch and ours over each peer, as ratios of one run. Each figure is the
# median of N runs (default 3; set PV_BENCH_RUNS).
# Environment: PV_BENCH_CACHE (default ~/.cache/pictavert-bench).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
runs=${PV_BENCH_RUNS:-3}
CACHE=${PV_BENCH_CACHE:-$HOME/.cache/pictavert-bench}
for tool in /usr/bin/mogrify /usr/bin/vipsthumbnail; do
  [ -x "$tool" ] || { echo "resize.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
  -DPV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pictavert-cli >/dev/null
OURS="$BENCH_BUILD/cli/pictavert-cli"

bench_wallpapers "$CACHE"
src="$BENCH_WORK/resize-src"
if [ "$(ls "$src" 2>/dev/null | wc -l)" -ne 12 ]; then
  rm -rf "$src"
  mkdir -p "$src"
  cp "$WALL"/*.jpg "$WALL"/*.png "$src/"
fi
out="$BENCH_WORK/resize-out"
jobs=$(nproc)

# Each command writes into an empty folder.
ours1() { rm -rf "$out/ours1"; "$OURS" -q -j 1 -t jpg -o "$out/ours1" --resize 1920x1080 "$src"; }
oursN() { rm -rf "$out/ours"; "$OURS" -q -j "$jobs" -t jpg -o "$out/ours" --resize 1920x1080 "$src"; }
magick() {
  rm -rf "$out/im"; mkdir -p "$out/im"
  (cd "$src" && /usr/bin/mogrify -path "$out/im" -filter Lanczos -resize 1920x1080 -quality 80 -strip \
    -format jpg ./*)
}
vips() {
  rm -rf "$out/vips"; mkdir -p "$out/vips"
  /usr/bin/vipsthumbnail -s 1920x1080 -o "$out/vips/%s.jpg[Q=80,strip]" "$src"/*
}

t1=$(bench_time "$runs" ours1)
tn=$(bench_time "$runs" oursN)
tim=$(bench_time "$runs" magick)
tv=$(bench_time "$runs" vips)
for f in ours1 ours im vips; do
  n=$(ls "$out/$f" 2>/dev/null | wc -l)
  [ "$n" -eq 12 ] || echo "resize.sh: $f wrote $n files, not 12" >&2
done
echo "12 pictures to fit 1920x1080, JPEG q80 ($jobs cores; sizes: $(identify -format '%wx%h ' "$out/ours"/2004default.jpg 2>/dev/null))"
bench_row "ours -j 1" "$t1" "$tim" "ImageMagick"
bench_row "ours -j 1" "$t1" "$tv" "libvips"
bench_row "ours -j $jobs" "$tn" "$tim" "ImageMagick"
bench_row "ours -j $jobs" "$tn" "$tv" "libvips"
