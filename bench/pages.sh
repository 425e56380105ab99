#!/usr/bin/env bash
# Multi-page conversion speed: a 100-page fax (1728 x 2200 bilevel pages, Group 4) converted
# to one 100-page Group 4 TIFF (against tiffcp and ImageMagick) and to 100 PNG files
# (against ImageMagick), each tool once, printed as ratios. pictavert-cli loads each page
# when the writer asks for it, so the whole document is never in memory at once.
# Usage: bench/pages.sh [runs per measurement, default 1]
# PV_CLI=path/to/pictavert-cli uses a program already built instead of a release build.
source "$(dirname "$0")/lib.sh"
runs=${1:-1}
CLI=${PV_CLI:-}
if [ -z "$CLI" ]; then
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
    -DPV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pictavert-cli >/dev/null
  CLI="$BENCH_BUILD/cli/pictavert-cli"
fi
w=$BENCH_WORK/pages
mkdir -p "$w"
im=/usr/bin/convert
tiffcp=/usr/bin/tiffcp
[ -x "$tiffcp" ] || { echo "pages.sh: $tiffcp is missing (libtiff-tools)" >&2; exit 1; }

# The document, made once: a page of text-like strokes, joined 100 times by tiffcp.
if [ ! -s "$w/fax100.tif" ]; then
  $im -size 1728x2200 xc:white -fill black -stroke black -strokewidth 2 \
    -draw "$(for i in $(seq 60 30 2140); do printf 'line 80,%d 1640,%d ' "$i" "$((i + 5))"; done)" \
    -threshold 50% -type bilevel -compress Group4 "$w/page.tif"
  "$tiffcp" -c g4 $(for _ in $(seq 100); do printf '%s ' "$w/page.tif"; done) "$w/fax100.tif"
  rm -f "$w/page.tif"
fi

echo "100 pages of 1728 x 2200, median of $runs runs; ratio = ours / peer"
clean() { rm -rf "$w/pv" "$w/im" "$w/cp.tif"; mkdir -p "$w/pv" "$w/im"; }
pvtiff() { clean; "$CLI" -q -e overwrite -t tif --set TiffCompression=G4Fax -o "$w/pv" "$w/fax100.tif"; }
cptiff() { clean; "$tiffcp" -c g4 "$w/fax100.tif" "$w/cp.tif"; }
imtiff() { clean; $im "$w/fax100.tif" -compress Group4 "$w/im/fax100.tif"; }
pvpng() { clean; "$CLI" -q -e overwrite -t png --all-images -o "$w/pv" "$w/fax100.tif"; }
impng() { clean; $im "$w/fax100.tif" "$w/im/fax100-%d.png"; }
ours=$(bench_time "$runs" pvtiff)
bench_row "100 pages G4 TIFF -> TIFF" "$ours" "$(bench_time "$runs" cptiff)" tiffcp
bench_row "" "$ours" "$(bench_time "$runs" imtiff)" convert
bench_row "100 pages G4 TIFF -> 100 PNG" "$(bench_time "$runs" pvpng)" "$(bench_time "$runs" impng)" convert
clean
