#!/usr/bin/env bash
# Takes the window's screenshots for the metainfo, one for each language of the window
# (OUT.png in English, OUT-zh_CN.png in Chinese): the program, installed from a build folder
# into a scratch /usr, runs on a virtual X display (xvfb-run) the size of its window, with a
# few generated pictures in its list, the first of them previewed; ImageMagick's import
# grabs the display.
#   take-screenshot.sh BUILD-DIR [OUT.png]   (needs xvfb-run and ImageMagick)
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "${2:-$(dirname "$0")/screenshot.png}")
# A short, steady folder name: the list shows full paths.
shot=${TMPDIR:-/tmp}/pictavert-shot
work=$shot/home
rm -rf "$shot"
trap 'rm -rf "$shot"' EXIT
cmake --install "$build" --prefix "$shot/usr" >/dev/null
program=$shot/usr/bin/pictavert
mkdir -p "$work/config/pictavert" "$work/Pictures/holiday"
# Target ".png" chosen, folders with their subfolders.
printf '[TfrmMain]\nComboBox_FileExt_ItemIndex=5\nCheckBox_Subfolders_Checked=1\n' \
  >"$work/config/pictavert/pictavert.INI"
cd "$work/Pictures/holiday"
convert -size 960x640 -seed 11 plasma:steelblue-khaki -blur 0x3 \
  \( -size 960x240 gradient:'#2a5d8f'-'#9cc3e6' \) -gravity north -compose over -composite beach.jpg
convert -size 640x480 -seed 3 plasma:forestgreen-lightyellow -blur 0x2 forest.png
convert -size 512x512 radial-gradient:orange-firebrick sunset.bmp
convert -size 800x600 -seed 5 plasma:slategray-white -blur 0x4 -colors 64 clouds.gif
convert -size 400x300 xc:white -fill navy -draw 'circle 200,150 200,40' badge.tif
cd "$work"
for lang in en_US zh_CN; do
  shotfile=$out
  [ "$lang" = en_US ] || shotfile=${out%.png}-$lang.png
  XDG_CONFIG_HOME=$work/config LANG=$lang.UTF-8 LANGUAGE= LC_ALL= QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s '-screen 0 800x600x24' bash -c '
      cd "$2"/Pictures/holiday && "$1" beach.jpg forest.png sunset.bmp clouds.gif badge.tif &
      pid=$!
      sleep 6
      import -window root "$3"
      kill $pid' _ "$program" "$work" "$shotfile"
  echo "wrote $shotfile"
done
