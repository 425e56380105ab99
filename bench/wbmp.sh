#!/usr/bin/env bash
# WBMP: reading a large file and writing its 255 x 255 cut, ours against ImageMagick.
source "$(dirname "$0")/lib.sh"
bench_build
big="$BENCH_WORK/big8k.wbmp"
[ -s "$big" ] || /usr/bin/convert "$(bench_photo)" -resize 8000x6000! -threshold 50% "wbmp:$big"
ours=$(bench_time 5 "$PVCONVERT" "$big" "$BENCH_WORK/out_ours.wbmp")
peer=$(bench_time 5 /usr/bin/convert "wbmp:$big" -crop 255x191+0+0 "wbmp:$BENCH_WORK/out_im.wbmp")
bench_row "WBMP 8000x6000 read + cut write" "$ours" "$peer" ImageMagick
