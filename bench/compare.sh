#!/usr/bin/env bash
# Batch conversions timed against the tools a user would pick instead: ImageMagick
# (mogrify), GraphicsMagick (gm mogrify) and libvips (a shell loop of vips, one process per
# file, as vips has no batch command). Every tool converts the same folder of images into an
# empty output folder in one command; for each pair of formats the script prints wall time,
# CPU time (user + system, all threads), peak memory, output size and files written, and our
# wall time over the best peer's. We run twice: with one job (-j 1, one file after the
# other) and with one job per core (-j N, several files at once); libvips uses threads
# inside each image.
#
# Workload (built once in the cache folder, never in the repository):
#   - large photographs and artwork: the wallpapers of Debian's ukui-wallpapers package
#     (apt-get download, dpkg-deb -x), 3640x2400 to 3840x2400;
#   - the small real-world files of the shared test corpus (not its bad/ files);
#   - two generated images: a noisy 2400x1600 plasma and a 1600x1200 flat-colour graphic.
#   JPEG and PNG sources are the wallpapers as shipped; BMP, GIF and WBMP sources are four
#   of them converted once by ImageMagick.
#
#   TIFF sources (for tif:jpg, the one TIFF row): the same generated images and four
#   wallpapers stored by ImageMagick with LZW, made once next to the others.
#
# Usage: bench/compare.sh [FROM:TO ...]     e.g. bench/compare.sh jpg:png bmp:gif
#   no arguments: every pair of jpg png bmp gif wbmp, then png:tif, jpg:tif and tif:jpg
#   (TIFF targets: uncompressed, our writer's default)
# Environment: PV_BENCH_RUNS (runs per command, the median by wall time is shown; default 1),
#   PV_BENCH_CACHE (default ~/.cache/pictavert-bench), PV_BENCH_TOOLS (default
#   "ours1 ours im gm vips codec"; ours1 is -j 1, ours is -j with the number of cores),
#   PV_CORPUS (default the shared corpus next to the repository).
# "codec" is the codec's own command-line tool where one converts the pair: libjpeg-turbo's
# djpeg -bmp (JPEG to BMP) and cjpeg (BMP to JPEG), a shell loop like vips.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

RUNS=${PV_BENCH_RUNS:-1}
CACHE=${PV_BENCH_CACHE:-$HOME/.cache/pictavert-bench}
TOOLS=${PV_BENCH_TOOLS:-ours1 ours im gm vips codec}
JOBS=$(nproc)
CORPUS=${PV_CORPUS:-$BENCH_ROOT/../shared/corpus}
[ -d "$CORPUS" ] || CORPUS=/work/shared/corpus
FORMATS=(jpg png bmp gif wbmp)
IM=/usr/bin/mogrify
IMCONVERT=/usr/bin/convert
GM=$(command -v gm || true)
VIPS=$(command -v vips || true)
TIME=/usr/bin/time

# ---- the settings that make the comparison fair (our writers' defaults) ----
JPEG_QUALITY=80          # JpegQuality default; 4:2:0 sampling, standard Huffman tables
PNG_LEVEL=5              # PngCompression default (zlib level)
PNG_FILTER=none          # PngFilter=None (passed to ours too)
GIF_COLOURS=256
# Metadata: stripped by every tool (our writers keep no EXIF/ICC/text when the format
# changes); alpha: dropped without compositing (what we do when the target has no alpha
# channel; the wallpapers are opaque anyway).

for t in "$IMCONVERT" "$IM" "$TIME"; do
  [ -x "$t" ] || { echo "compare.sh: $t is missing (scripts/install-deps)" >&2; exit 1; }
done

# ---- build ----
cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_GUI=OFF \
  -DPV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j2 --target pictavert-cli >/dev/null
OURS="$BENCH_BUILD/cli/pictavert-cli"

# ---- workload ----
SRC="$CACHE/work/src"
build_workload() {
  [ -f "$SRC/.done" ] && return
  rm -rf "$SRC"
  mkdir -p "$SRC"/{jpg,png,bmp,gif,wbmp} "$CACHE/work/gen"
  local gen="$CACHE/work/gen"
  echo "building the workload in $SRC (once)" >&2
  cp "$WALL"/*.jpg "$SRC/jpg/"
  cp "$WALL"/*.png "$SRC/png/"
  "$IMCONVERT" -seed 11 -size 2400x1600 plasma:fractal -attenuate 0.4 +noise Gaussian \
    -depth 8 "$gen/gen_plasma.ppm"
  "$IMCONVERT" -size 1600x1200 gradient:navy-gold -fill white -draw 'rectangle 100,100 700,500' \
    -fill '#c03020' -draw 'circle 1100,700 1100,1000' -fill black \
    -draw 'rectangle 200,800 1500,840' -depth 8 "$gen/gen_graphic.ppm"
  local g f b
  for g in "$gen"/*.ppm; do
    b=$(basename "$g" .ppm)
    "$IMCONVERT" "$g" -quality 90 "$SRC/jpg/$b.jpg"
    "$IMCONVERT" "$g" "$SRC/png/$b.png"
    "$IMCONVERT" "$g" "BMP3:$SRC/bmp/$b.bmp"
    "$IMCONVERT" "$g" "$SRC/gif/$b.gif"
    "$IMCONVERT" "$g" "$SRC/wbmp/$b.wbmp"
  done
  for f in 2004default.jpg the-mouse.jpg firstgeneration.jpg goldfish.png; do
    b=${f%.*}
    "$IMCONVERT" "$WALL/$f" -alpha off "BMP3:$SRC/bmp/$b.bmp"
    "$IMCONVERT" "$WALL/$f" -alpha off "$SRC/gif/$b.gif"
    "$IMCONVERT" "$WALL/$f" -alpha off "$SRC/wbmp/$b.wbmp"
  done
  local fmt dir
  for fmt in "${FORMATS[@]}"; do
    dir=$fmt; [ "$fmt" = jpg ] && dir=jpeg
    for f in "$CORPUS/$dir"/*; do [ -f "$f" ] && cp "$f" "$SRC/$fmt/"; done
    chmod u+w "$SRC/$fmt"/*
  done
  touch "$SRC/.done"
}

# TIFF sources, added to a workload built before they existed.
build_tiff_sources() {
  [ -f "$SRC/tif/.done" ] && return
  rm -rf "$SRC/tif"
  mkdir -p "$SRC/tif"
  local g f
  for g in "$CACHE/work/gen"/*.ppm; do
    "$IMCONVERT" "$g" -compress LZW "$SRC/tif/$(basename "$g" .ppm).tif"
  done
  for f in 2004default.jpg the-mouse.jpg firstgeneration.jpg goldfish.png; do
    "$IMCONVERT" "$WALL/$f" -alpha off -compress LZW "$SRC/tif/${f%.*}.tif"
  done
  touch "$SRC/tif/.done"
}

bench_wallpapers "$CACHE"
build_workload
build_tiff_sources
OUT="$CACHE/work/out"
RES="$CACHE/work/results"
rm -rf "$RES"; mkdir -p "$RES"

# ---- the commands, one process (or one shell loop) per batch ----
# Peers run inside the source folder so that their output names are plain.
# PNG: these ImageMagick and GraphicsMagick versions number the filter from 1 here: checked on
# the files they write (every row has filter byte 0, no filter). GraphicsMagick has no
# strategy setting and uses Z_FILTERED with it, which makes files ~4% larger.
im_opts() {  # $1 = tool (im or gm), $2 = target
  case $2 in
    jpg) echo "-quality $JPEG_QUALITY -sampling-factor 2x2 -define jpeg:optimize-coding=false" ;;
    png)
      if [ "$1" = im ]; then
        echo "-define png:compression-level=$PNG_LEVEL -define png:compression-filter=1" \
          "-define png:compression-strategy=0"
      else
        echo "-quality ${PNG_LEVEL}1"
      fi
      ;;
    gif) echo "-colors $GIF_COLOURS" ;;
    bmp) echo "-define bmp:format=bmp3" ;;
    wbmp) echo "" ;;
    tif) echo "-compress none" ;;
  esac
}
vips_out() {  # $1 = output path without extension, $2 = target
  case $2 in
    jpg) echo "$1.jpg[Q=$JPEG_QUALITY,strip,optimize-coding=false]" ;;
    png) echo "$1.png[compression=$PNG_LEVEL,filter=$PNG_FILTER,strip]" ;;
    gif) echo "$1.gif[bitdepth=8,strip]" ;;
    tif) echo "$1.tif[compression=none,strip]" ;;
  esac
}
# Inputs of a peer: every file; the first image of a GIF (all we convert).
peer_inputs() {
  local from=$1 f
  for f in "$SRC/$from"/*; do
    if [ "$from" = gif ]; then echo "$(basename "$f")[0]"; else basename "$f"; fi
  done
}

run_tool() {  # tool from to outdir -> prints "wall cpu peakKiB rc"
  local tool=$1 from=$2 to=$3 out=$4 tf
  tf=$(mktemp)
  local -a inputs
  mapfile -t inputs < <(peer_inputs "$from")
  local rc=0
  case $tool in
    ours|ours1)
      local jobs=$JOBS
      [ "$tool" = ours1 ] && jobs=1
      # Our default filter is adaptive; the peers below are set to no filter, so we are too.
      local -a set=()
      [ "$to" = png ] && set=(--set "PngFilter=None")
      "$TIME" -o "$tf" -f '%e %U %S %M' "$OURS" -q -j "$jobs" -e overwrite -t "$to" -o "$out" \
        "${set[@]}" "$SRC/$from" >/dev/null 2>&1 || rc=$?
      ;;
    im)
      # shellcheck disable=SC2046
      (cd "$SRC/$from" && "$TIME" -o "$tf" -f '%e %U %S %M' "$IM" -path "$out" -format "$to" \
        -strip -alpha off $(im_opts "$tool" "$to") "${inputs[@]}" >/dev/null 2>&1) || rc=$?
      ;;
    gm)
      # shellcheck disable=SC2046
      (cd "$SRC/$from" && "$TIME" -o "$tf" -f '%e %U %S %M' "$GM" mogrify -output-directory "$out" \
        -format "$to" -strip +matte $(im_opts "$tool" "$to") "${inputs[@]}" >/dev/null 2>&1) || rc=$?
      ;;
    codec)
      local script
      case $from:$to in
        jpg:bmp) script='for f in "$@"; do djpeg -bmp -outfile "$O/${f%.*}.bmp" "$f"; done' ;;
        bmp:jpg) script='for f in "$@"; do cjpeg -quality '$JPEG_QUALITY' -outfile "$O/${f%.*}.jpg" "$f"; done' ;;
      esac
      (cd "$SRC/$from" && O="$out" "$TIME" -o "$tf" -f '%e %U %S %M' bash -c "$script" codecloop \
        $(cd "$SRC/$from" && ls) >/dev/null 2>&1) || rc=$?
      ;;
    vips)
      # vips reads BMP and WBMP and writes them only through its ImageMagick loader/saver
      # (magickload, magicksave); WBMP has no signature, so it must be named.
      local load=copy
      [ "$from" = wbmp ] && load=magickload
      local script
      case $to in
        bmp|wbmp)
          local fmt=$to; [ "$to" = bmp ] && fmt=bmp3
          if [ "$from" = wbmp ]; then
            script='for f in "$@"; do vips magickload "$f" "$O/${f%.*}.v" && vips magicksave "$O/${f%.*}.v" "$O/${f%.*}.'$to'" --format '$fmt' --strip; rm -f "$O/${f%.*}.v"; done'
          else
            script='for f in "$@"; do vips magicksave "$f" "$O/${f%.*}.'$to'" --format '$fmt' --strip; done'
          fi
          ;;
        *)
          script='for f in "$@"; do vips '$load' "$f" "'"$(vips_out '$O/${f%.*}' "$to")"'"; done'
          ;;
      esac
      (cd "$SRC/$from" && O="$out" "$TIME" -o "$tf" -f '%e %U %S %M' bash -c "$script" vipsloop \
        $(cd "$SRC/$from" && ls) >/dev/null 2>&1) || rc=$?
      ;;
  esac
  echo "$(tail -1 "$tf") $rc"
  rm -f "$tf"
}

has_codec_tool() {
  case $1:$2 in jpg:bmp|bmp:jpg) [ -x /usr/bin/djpeg ] && [ -x /usr/bin/cjpeg ] ;; *) return 1 ;; esac
}
name_of() {
  case $1 in ours) echo "pictavert-cli -j $JOBS" ;; ours1) echo "pictavert-cli -j 1" ;; im) echo ImageMagick ;; gm) echo GraphicsMagick ;;
    vips) echo libvips ;; codec) echo "codec tool" ;; esac
}
fmt_name() {
  case $1 in jpg) echo JPEG ;; png) echo PNG ;; bmp) echo BMP ;; gif) echo GIF ;; wbmp) echo WBMP ;;
    tif) echo TIFF ;; esac
}
mib() { echo "scale=1; $1 / 1048576" | bc -l | sed 's/^\./0./'; }

pairs=("$@")
if [ ${#pairs[@]} -eq 0 ]; then
  for a in "${FORMATS[@]}"; do for b in "${FORMATS[@]}"; do
    [ "$a" != "$b" ] && pairs+=("$a:$b")
  done; done
  pairs+=(png:tif jpg:tif tif:jpg)
fi

echo "pictavert-cli $(cd "$BENCH_ROOT" && git describe --always --dirty 2>/dev/null || echo '?') (Release) vs" \
  "$("$IMCONVERT" -version | head -1 | cut -d' ' -f2,3)," \
  "GraphicsMagick $([ -n "$GM" ] && "$GM" version | head -1 | cut -d' ' -f2)," \
  "$([ -n "$VIPS" ] && "$VIPS" --version)"
echo "$(nproc) cores, $(uname -m); median of $RUNS run(s) by wall time; workload $SRC"
echo "settings: JPEG quality $JPEG_QUALITY 4:2:0 standard Huffman tables; PNG zlib level $PNG_LEVEL" \
  "filter $PNG_FILTER; GIF $GIF_COLOURS colours; metadata stripped; alpha dropped"
echo "differences in the work: GIF targets: we quantize with a neural-net quantizer and do not"
echo "  dither, ImageMagick/GraphicsMagick/libvips quantize and dither their own way; WBMP targets:"
echo "  we write at most 255 x 255 pixels (the top-left part of a larger image, one-byte sizes) at"
echo "  a threshold, the peers write the whole image reduced to two colours their own way, so"
echo "  these rows are not like for like;"
echo "  BMP from GIF: we write 24-bit (ImageMagick/GraphicsMagick keep a palette);"
echo "  libvips reads BMP/WBMP and writes BMP/WBMP through ImageMagick (magickload/magicksave),"
echo "  WBMP sources are loaded into a .v file first (no signature), and keeps GIF/PNG alpha in BMP."
echo "  TIFF targets: uncompressed for every tool; we keep the depth the source had (a palette"
echo "  PNG becomes a palette TIFF) and write an alpha sample only when a pixel is transparent."
for fmt in "${FORMATS[@]}" tif; do
  n=$(ls "$SRC/$fmt" | wc -l)
  s=$(du -cb "$SRC/$fmt"/* | tail -1 | cut -f1)
  printf '  %-5s %3d files, %6s MiB\n' "$(fmt_name "$fmt")" "$n" "$(mib "$s")"
done
echo

# Our wall time over another's ($1, may be empty), printed as "$2: ratio" and added to row.
ratio_column() {
  if [ -n "$ours_wall" ] && [ -n "$1" ]; then
    ratio=$(printf '%.2f' "$(echo "$ours_wall / $1" | bc -l)")
    echo "   $2: $ratio"
    row+=" $ratio |"
  else
    row+=" – |"
  fi
}

summary=()
for pair in "${pairs[@]}"; do
  from=${pair%%:*}; to=${pair##*:}
  nin=$(ls "$SRC/$from" | wc -l)
  cat "$SRC/$from"/* >/dev/null
  echo "== $(fmt_name "$from") -> $(fmt_name "$to") ($nin files)"
  printf '   %-15s %8s %8s %9s %9s %6s\n' tool "wall s" "cpu s" "peak MiB" "out MiB" files
  best_peer=""; best_wall=""; ours_wall=""; codec_wall=""; vips_wall=""
  row="| $(fmt_name "$from") → $(fmt_name "$to") |"
  for tool in $TOOLS; do
    case $tool in
      gm) [ -n "$GM" ] || continue ;;
      vips) [ -n "$VIPS" ] || continue ;;
      codec) if ! has_codec_tool "$from" "$to"; then row+=" – |"; continue; fi ;;
    esac
    runs=()
    for _ in $(seq "$RUNS"); do
      rm -rf "$OUT"; mkdir -p "$OUT"
      r=$(run_tool "$tool" "$from" "$to" "$OUT")
      read -r wall user sys rss rc <<<"$r"
      files=$(find "$OUT" -type f ! -name '*.v' | wc -l)
      size=$(find "$OUT" -type f ! -name '*.v' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
      runs+=("$wall $(echo "$user + $sys" | bc -l) $rss $size $files $rc")
    done
    read -r wall cpu rss size files rc < <(printf '%s\n' "${runs[@]}" | sort -g | awk -v n="$RUNS" 'NR == int((n + 1) / 2)')
    note=""; [ "$rc" != 0 ] && note="  (exit $rc)"
    printf '   %-15s %8.2f %8.2f %9.0f %9s %6s%s\n' "$(name_of "$tool")" "$wall" "$cpu" \
      "$(echo "$rss / 1024" | bc -l)" "$(mib "$size")" "$files/$nin" "$note"
    echo "$pair $tool $wall $cpu $rss $size $files $nin $rc" >>"$RES/results.txt"
    row+=" $(printf '%.2f' "$wall") |"
    [ "$tool" = vips ] && vips_wall=$wall
    if [ "$tool" = ours ]; then
      ours_wall=$wall
    elif [ "$tool" = ours1 ]; then
      :
    elif [ "$tool" = codec ]; then
      codec_wall=$wall
    elif [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then
      best_wall=$wall; best_peer=$(name_of "$tool")
    fi
  done
  if [ -n "$ours_wall" ] && [ -n "$best_wall" ]; then
    ratio=$(printf '%.2f' "$(echo "$ours_wall / $best_wall" | bc -l)")
    echo "   ours / best peer ($best_peer): $ratio"
    row+=" $ratio ($best_peer) |"
  fi
  ratio_column "$vips_wall" "ours -j $JOBS / libvips"
  ratio_column "$codec_wall" "ours / codec tool"
  summary+=("$row")
  echo
done

echo "Summary: wall time in seconds per batch; our time (-j $JOBS) over the best peer's (ImageMagick,"
echo "GraphicsMagick, libvips), over libvips' and over the codec's own tool's where there is one"
echo
hdr="| conversion |"; sep="|---|"
for tool in $TOOLS; do hdr+=" $(name_of "$tool") |"; sep+="---:|"; done
echo "$hdr ours / best peer | ours / libvips | ours / codec tool |"
echo "$sep---:|---:|---:|"
printf '%s\n' "${summary[@]}"
