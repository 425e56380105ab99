#!/usr/bin/env bash
# One big picture at a time, each case against its peers as ratios of wall time measured in
# one run (our command and the peer's back to back, best of N):
#   - LZW TIFF reading: a noisy 17-megapixel photograph written by libvips with LZW and no
#     predictor; ours is bench/tiffbench (our TIFF reader only), the peers are libtiff's
#     `tiffcp -c none`, `vips avg` (decodes every pixel) and ImageMagick (`convert f null:`).
#   - JPEG to PNG at default settings: pictavert-cli against `vips copy in.jpg out.png`
#     (libvips's defaults: Deflate level 6, no row filter; ours: level 5, a filter chosen
#     per row), with the output sizes.
#   - JPEG to JPEG at the same settings on both sides: quality 80 (our default), 4:2:0
#     chroma subsampling (both sides' default below quality 90), baseline, standard Huffman
#     tables: `vips copy in.jpg out.jpg[Q=80]`.
# The photograph is a Debian wallpaper (ukui-wallpapers, see lib.sh) placed twice side by
# side (7280x2400) for the LZW case, and 3 x 3 times (10920x7200, 79 megapixels) for the
# JPEG cases, made once in the work folder.
# Usage: bench/bigpicture.sh [runs]   (best of runs, default 3)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${1:-3}
CACHE=${PV_BENCH_CACHE:-$HOME/.cache/pictavert-bench}
VIPS=$(command -v vips || true)
TIFFCP=$(command -v tiffcp || true)
IM=/usr/bin/convert
[ -n "$VIPS" ] || { echo "bigpicture.sh: libvips (vips) is needed" >&2; exit 1; }

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target tiffbench pictavert-cli >/dev/null
TIFFBENCH="$BENCH_BUILD/bench/tiffbench"
CLI="$BENCH_BUILD/cli/pictavert-cli"

bench_wallpapers "$CACHE"
jpg="$BENCH_WORK/big-photo.jpg"
jpg9="$BENCH_WORK/big-photo-3x3.jpg"
lzw="$BENCH_WORK/big-noisy-lzw.tif"
if [ ! -s "$jpg" ]; then
  "$VIPS" arrayjoin "$WALL/firstgeneration.jpg $WALL/firstgeneration.jpg" "$jpg[Q=90]" --across 2
fi
if [ ! -s "$jpg9" ]; then
  f=$WALL/firstgeneration.jpg
  "$VIPS" arrayjoin "$f $f $f $f $f $f $f $f $f" "$jpg9[Q=90]" --across 3
fi
if [ ! -s "$lzw" ]; then
  "$IM" "$jpg" -attenuate 0.5 +noise Gaussian "$BENCH_WORK/big-noisy.ppm"
  "$VIPS" copy "$BENCH_WORK/big-noisy.ppm" "$lzw[compression=lzw]"
  rm -f "$BENCH_WORK/big-noisy.ppm"
fi
out="$BENCH_WORK/bigpicture-out"
rm -rf "$out"
mkdir -p "$out"

# Best wall time in seconds of N runs of a command (output discarded).
best_time() {
  local n=$1; shift
  local best=""
  for _ in $(seq "$n"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

echo "One big picture, best of $RUNS runs; ratio = ours / peer (below 1: we are faster)"
echo
echo "-- LZW TIFF reading: $(basename "$lzw") ($(stat -c %s "$lzw") bytes)"
"$TIFFBENCH" "$lzw" || { echo "bigpicture.sh: our reader failed on $lzw" >&2; exit 1; }
ours=$(best_time "$RUNS" "$TIFFBENCH" "$lzw")
if [ -n "$TIFFCP" ]; then
  peer=$(best_time "$RUNS" "$TIFFCP" -c none "$lzw" "$out/plain.tif")
  bench_row "LZW read" "$ours" "$peer" "tiffcp"
fi
peer=$(best_time "$RUNS" "$VIPS" avg "$lzw")
bench_row "LZW read" "$ours" "$peer" "libvips"
[ -x "$IM" ] && bench_row "LZW read" "$ours" "$(best_time "$RUNS" "$IM" "$lzw" null:)" "ImageMagick"

echo
# One conversion of the 3 x 3 photograph: ours to extension $1 against `vips copy` into the
# file $2 (with its save options), then both output sizes.
convert_case() {
  local ext=$1 peerfile=$2 label=$3
  local ours peer a b
  ours=$(best_time "$RUNS" "$CLI" -q -e overwrite -t "$ext" -o "$out" "$jpg9")
  peer=$(best_time "$RUNS" "$VIPS" copy "$jpg9" "$out/$peerfile")
  bench_row "$label" "$ours" "$peer" "libvips"
  a=$(stat -c %s "$out/big-photo-3x3.$ext")
  b=$(stat -c %s "$out/${peerfile%%[*}")
  printf '%-36s ours %9d B  libvips %9d B  ratio %5.2f\n' "$label size" "$a" "$b" "$(echo "$a / $b" | bc -l)"
}

echo "-- JPEG to PNG, default settings: $(basename "$jpg9")"
convert_case png vips.png "JPEG->PNG"
echo
echo "-- JPEG to JPEG, quality 80, 4:2:0: $(basename "$jpg9")"
convert_case jpg "vips.jpg[Q=80]" "JPEG->JPEG"
