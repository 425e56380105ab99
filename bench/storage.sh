#!/usr/bin/env bash
# File-backed image storage on a 100-megapixel pv24RGB image (10000 x 10000, 300 MB):
#  1. copying the image between two file-backed images, and converting it to 8-bit gray
#     and back, against a plain file copy of the same size (cp) as the yardstick;
#  2. the system calls one pass over the rows costs (strace -c): one read per row, and at
#     most one write per row.
source "$(dirname "$0")/lib.sh"
W=${PV_STORAGE_W:-10000}
H=${PV_STORAGE_H:-10000}
bench_build
cmake --build "$BENCH_BUILD" -j2 --target pvstorage >/dev/null
PVSTORAGE="$BENCH_BUILD/bench/pvstorage"
TMP="$BENCH_WORK/storage-tmp"
mkdir -p "$TMP"

echo "== copy and conversion of a ${W}x${H} image (seconds, median of 3)"
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A file mem
for run in 1 2 3; do
  while read -r key val; do file[$key]+="$val "; done < <("$PVSTORAGE" copy "$W" "$H" "$TMP")
  while read -r key val; do mem[$key]+="$val "; done < <("$PVSTORAGE" copy "$W" "$H" "$TMP" memory)
done
# The yardstick: copying a file of the same size with cp.
SIZE=$(( (W * 3 + 3) / 4 * 4 * H ))
head -c "$SIZE" /dev/urandom > "$TMP/ref.bin"
cpt=$(bench_time 3 cp --reflink=never "$TMP/ref.bin" "$TMP/ref-copy.bin")
rm -f "$TMP/ref.bin" "$TMP/ref-copy.bin"
printf '%-36s file %7.3fs  memory %7.3fs\n' "fill (write every row)" "$(median "${file[fill]}")" "$(median "${mem[fill]}")"
for k in assign to8g to24; do
  case $k in
    assign) label="whole-image copy (Assign)" ;;
    to8g) label="convert to pv8g" ;;
    to24) label="convert back to pv24RGB" ;;
  esac
  f=$(median "${file[$k]}"); m=$(median "${mem[$k]}")
  bench_row "$label" "$f" "$cpt" "cp ${SIZE}B"
  printf '%-36s      (same on heap storage %7.3fs)\n' "" "$m"
done

echo "== system calls of one pass over ${H} rows"
if command -v strace >/dev/null; then
  for mode in write read readwrite; do
    out=$(strace -f -c -e trace=pread64,pwrite64,read,write,copy_file_range -o "$BENCH_WORK/strace.$mode" \
            "$PVSTORAGE" rows "$mode" "$W" "$H" "$TMP")
    preads=$(awk '$NF=="pread64" {print $4}' "$BENCH_WORK/strace.$mode"); preads=${preads:-0}
    pwrites=$(awk '$NF=="pwrite64" {print $4}' "$BENCH_WORK/strace.$mode"); pwrites=${pwrites:-0}
    printf '%-10s rows %d  pread64 %6d (%.3f per row)  pwrite64 %6d (%.3f per row)   [%s]\n' \
      "$mode" "$H" "$preads" "$(echo "$preads / $H" | bc -l)" "$pwrites" "$(echo "$pwrites / $H" | bc -l)" "$out"
  done
else
  echo "strace not installed: skipped"
fi
rmdir "$TMP" 2>/dev/null || true
