#!/usr/bin/env bash
# G4 (T.6) coding of an A4 page at 300 dpi (2480 x 3508, text made by ImageMagick), ours
# against libtiff's tiffcp: encoding from the uncompressed page, decoding the G4 strip. Both
# sides are whole processes reading and writing files, and code the page PAGES (10) times:
# tiffcp copies a file of that many pages.
# Usage: bench/fax.sh [runs]   (median of runs, default 5)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${1:-5}

bench_build
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvfaxbench >/dev/null
FAXBENCH="$BENCH_BUILD/bench/pvfaxbench"
TIFFCP=$(command -v tiffcp) || { echo "fax.sh: tiffcp is needed" >&2; exit 1; }

W=2480 H=3508 PAGES=10
page="$BENCH_WORK/page-a4.pbm"
none="$BENCH_WORK/page-a4-none.tif"
if [ ! -s "$page" ]; then
  args=()
  for i in $(seq 0 60); do
    args+=(-annotate "+150+$((250 + i * 52))" "Line $i: The quick brown fox jumps over the lazy dog. 0123456789 ITU-T T.4 / T.6")
  done
  /usr/bin/convert -size ${W}x${H} xc:white -font DejaVu-Sans -pointsize 34 "${args[@]}" \
    -draw "rectangle 150,150 2330,156" -monochrome "$page"
fi
[ -s "$none" ] || /usr/bin/convert $(for _ in $(seq $PAGES); do echo "$page"; done) -depth 1 \
  -compress none "$none"
"$TIFFCP" -c g4 -r $H "$none" "$BENCH_WORK/page-a4-g4.tif"

# The machine is shared: ours and the peer run alternately, and besides the median wall time
# the median CPU time (user + system) of each is compared.
cpu_time() {
  /usr/bin/time -f "%U %S" -o "$BENCH_WORK/cpu.txt" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$BENCH_WORK/cpu.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# pair LABEL -- OURS... -- PEER...
pair() {
  local label=$1; shift 2
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local ow=() pw=() oc=() pc=()
  for _ in $(seq "$RUNS"); do
    ow+=("$(bench_time 1 "${ours[@]}")"); oc+=("$(cpu_time "${ours[@]}")")
    pw+=("$(bench_time 1 "${peer[@]}")"); pc+=("$(cpu_time "${peer[@]}")")
  done
  bench_row "$label (wall)" "$(median "${ow[@]}")" "$(median "${pw[@]}")" tiffcp
  bench_row "$label (CPU)" "$(median "${oc[@]}")" "$(median "${pc[@]}")" tiffcp
}

pair "G4 encode 10 x 2480x3508 page" -- "$FAXBENCH" encode "$page" "$BENCH_WORK/ours.g4" $PAGES \
  -- "$TIFFCP" -c g4 -r $H "$none" "$BENCH_WORK/peer-g4.tif"
pair "G4 decode 10 x 2480x3508 page" -- "$FAXBENCH" decode "$BENCH_WORK/ours.g4" $W $H "$BENCH_WORK/ours.raw" $PAGES \
  -- "$TIFFCP" -c none "$BENCH_WORK/page-a4-g4.tif" "$BENCH_WORK/peer-none.tif"
"$FAXBENCH" encode "$page" "$BENCH_WORK/ours.g4"
"$FAXBENCH" decode "$BENCH_WORK/ours.g4" $W $H "$BENCH_WORK/ours.raw"
echo "G4 of one ${W}x${H} text page: ours $(stat -c %s "$BENCH_WORK/ours.g4") bytes, libtiff $(( $(stat -c %s "$BENCH_WORK/peer-g4.tif") / PAGES )) bytes (file / pages)"
# Our decoded rows must be the page itself.
if tail -c $(( (W + 7) / 8 * H )) "$page" | cmp -s - "$BENCH_WORK/ours.raw"; then
  echo "our G4 decodes to the page: yes"
else
  echo "our G4 decodes to the page: NO" >&2
  exit 1
fi
