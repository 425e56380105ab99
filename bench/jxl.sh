#!/usr/bin/env bash
# JPEG -> JPEG XL by lossless recompression and back, timed against libjxl's own tools in one
# run: a folder of photos converted one file at a time by us (pvjxlbench, the load and save
# frames of a batch run) and by a shell loop of cjxl (its default for JPEG input is the same
# recompression, effort 7) and djxl (to .jpg: the JPEG rebuilt). Both use all cores inside a
# picture. Prints wall times, our time over the tool's, output sizes, and checks that every
# JPEG comes back byte for byte.
# Usage: bench/jxl.sh [FOLDER_OF_JPEGS]   (default: the shared corpus' JPEG photos)
# Environment: PV_BENCH_RUNS (runs per command, median shown; default 1).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RUNS=${PV_BENCH_RUNS:-1}
SRC=${1:-$BENCH_ROOT/../shared/corpus/jpeg}
for t in /usr/bin/cjxl /usr/bin/djxl; do
  [ -x "$t" ] || { echo "jxl.sh: $t is missing (scripts/install-deps)" >&2; exit 1; }
done
cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
  -DPV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvjxlbench >/dev/null
OURS="$BENCH_BUILD/bench/pvjxlbench"

W="$BENCH_WORK/jxl"
rm -rf "$W"; mkdir -p "$W/in" "$W/ours" "$W/ours-back" "$W/tool" "$W/tool-back"
# The photos: JPEG files that cjxl can recompress (not the damaged ones).
for f in "$SRC"/*.jpg; do
  [ -f "$f" ] || continue
  cjxl "$f" "$W/probe.jxl" >/dev/null 2>&1 && cp "$f" "$W/in/"
done
rm -f "$W/probe.jxl"
n=$(ls "$W/in" | wc -l)
insize=$(du -cb "$W/in"/* | tail -1 | cut -f1)
echo "pvjxlbench $(cd "$BENCH_ROOT" && git describe --always --dirty 2>/dev/null || echo '?') (Release)" \
  "vs cjxl/djxl $(cjxl --version 2>&1 | head -1 | grep -o 'v[0-9.]*' || true); $n JPEG files, $insize bytes;" \
  "$(nproc) cores; median of $RUNS run(s)"

median() {  # command... -> median wall seconds
  local times=()
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N)
    times+=("$(echo "$e - $s" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v n="$RUNS" 'NR == int((n + 1) / 2)'
}
tool_to_jxl() { for f in "$W/in"/*.jpg; do cjxl "$f" "$W/tool/$(basename "${f%.*}").jxl"; done; }
tool_to_jpg() { for f in "$W/tool"/*.jxl; do djxl "$f" "$W/tool-back/$(basename "${f%.*}").jpg"; done; }

ours_jxl=$(median "$OURS" to-jxl "$W/ours" "$W/in"/*.jpg)
tool_jxl=$(median tool_to_jxl)
ours_jpg=$(median "$OURS" to-jpg "$W/ours-back" "$W/ours"/*.jxl)
tool_jpg=$(median tool_to_jpg)
jxlsize=$(du -cb "$W/ours"/* | tail -1 | cut -f1)
same=0
for f in "$W/in"/*.jpg; do cmp -s "$f" "$W/ours-back/$(basename "$f")" && same=$((same + 1)); done
printf '| conversion | ours s | cjxl/djxl s | ours / tool |\n|---|---:|---:|---:|\n'
printf '| JPEG → JXL | %.2f | %.2f | %.2f |\n' "$ours_jxl" "$tool_jxl" "$(echo "$ours_jxl / $tool_jxl" | bc -l)"
printf '| JXL → JPEG | %.2f | %.2f | %.2f |\n' "$ours_jpg" "$tool_jpg" "$(echo "$ours_jpg / $tool_jpg" | bc -l)"
printf 'JXL size / JPEG size: %.3f; JPEG files given back byte for byte: %d of %d\n' \
  "$(echo "$jxlsize / $insize" | bc -l)" "$same" "$n"
