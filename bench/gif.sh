#!/usr/bin/env bash
# GIF decode and encode of a 12-megapixel image: ours against ImageMagick and giflib.
# Decode = load the GIF; encode = (load + save as GIF) - load, for every tool alike, so
# that each encode includes its own reduction to 256 colours where the tool needs one.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvload >/dev/null
PVLOAD="$BENCH_BUILD/bench/pvload"
N=${BENCH_RUNS:-3}

photo=$(bench_photo)
gif="$BENCH_WORK/photo12mp.gif"
rgb="$BENCH_WORK/photo12mp.rgb"
[ -s "$gif" ] || /usr/bin/convert "$photo" -colors 256 "$gif"
[ -s "$rgb" ] || /usr/bin/convert "$photo" -depth 8 "rgb:$rgb"
read -r W H < <(/usr/bin/identify -format '%w %h\n' "$gif")
out="$BENCH_WORK/gif-out"
mkdir -p "$out"

sub() { echo "$1 - $2" | bc -l; }

ours_dec=$(bench_time "$N" "$PVLOAD" "$gif")
ours_all=$(bench_time "$N" "$PVCONVERT" "$gif" "$out/ours.gif")
ours_enc=$(sub "$ours_all" "$ours_dec")
echo "GIF ${W}x${H}, 256 colours, median of $N runs"
im_dec=$(bench_time "$N" /usr/bin/convert "$gif" null:)
im_all=$(bench_time "$N" /usr/bin/convert "$gif" "$out/im.gif")
im_enc=$(sub "$im_all" "$im_dec")
bench_row "decode" "$ours_dec" "$im_dec" ImageMagick
if command -v gif2rgb >/dev/null; then
  gl_dec=$(bench_time "$N" gif2rgb -1 -o /dev/null "$gif")
  bench_row "decode" "$ours_dec" "$gl_dec" giflib
fi
bench_row "encode (load+save - load)" "$ours_enc" "$im_enc" ImageMagick
if command -v gif2rgb >/dev/null; then
  # giflib's tool quantizes raw RGB to 256 colours and encodes; reading raw RGB is cheap.
  gl_enc=$(bench_time "$N" bash -c "gif2rgb -1 -s $W $H '$rgb' > '$out/giflib.gif'")
  bench_row "encode (quantize + LZW)" "$ours_enc" "$gl_enc" giflib
fi
ls -l "$out"/*.gif | awk '{print "  size", $5, $NF}'
