#!/usr/bin/env bash
# Shared helpers for the benchmark scripts: build the tools, make workloads, time commands.
set -euo pipefail
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${PV_BUILD_DIR:-$BENCH_ROOT/build-bench}
BENCH_WORK=${PV_BENCH_WORK:-/tmp/pictavert-bench}
mkdir -p "$BENCH_WORK"

bench_build() {
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
    -DPV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BENCH_BUILD" -j"$(nproc)" --target pvconvert >/dev/null
  PVCONVERT="$BENCH_BUILD/bench/pvconvert"
}

# A 12-megapixel (4000 x 3000) photograph-like image: smooth gradients plus noise, so that
# codecs and quantizers see realistic statistics. Made once with ImageMagick.
bench_photo() {
  local out="$BENCH_WORK/photo12mp.ppm"
  if [ ! -s "$out" ]; then
    /usr/bin/convert -size 4000x3000 plasma:fractal -seed 7 -attenuate 0.3 +noise Gaussian \
      -depth 8 "$out"
  fi
  echo "$out"
}

# Median wall time in seconds of N runs of a command (output discarded).
bench_time() {
  local n=$1; shift
  local times=()
  for _ in $(seq "$n"); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    times+=("$(echo "$e - $s" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# Prints one result line: label, our time, the peer's time, and the ratio ours/peer.
bench_row() {
  local label=$1 ours=$2 peer=$3 peername=$4
  printf '%-36s ours %7.3fs  %-12s %7.3fs  ratio %5.2f\n' "$label" "$ours" "$peername" "$peer" \
    "$(echo "$ours / $peer" | bc -l)"
}

# The wallpapers of Debian's ukui-wallpapers package (3640x2400 to 3840x2400 photographs and
# artwork), fetched once into the cache folder $1 (apt-get download, dpkg-deb -x). Sets WALL
# to their folder.
bench_wallpapers() {
  local cache=$1 dir="$1/ukui-wallpapers"
  if [ ! -d "$dir/usr/share/backgrounds" ]; then
    mkdir -p "$cache"
    (cd "$cache" && ls ukui-wallpapers_*.deb >/dev/null 2>&1 || apt-get download ukui-wallpapers)
    mkdir -p "$dir"
    dpkg-deb -x "$(ls "$cache"/ukui-wallpapers_*.deb | head -1)" "$dir"
  fi
  WALL="$dir/usr/share/backgrounds"
}
