#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks its control data, unpacks it into a
# scratch root with dpkg -x and runs the installed pictavert-cli. 77 = skipped.
set -euo pipefail
build=$1
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || {
  echo "cpack, dpkg-deb or dpkg-shlibdeps missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb | head -n 1)
[ -f "$deb" ] || { echo "no package was built"; cat "$work/cpack.log"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the programs' libraries, so the codecs are there.
for lib in libpng libjpeg libopenjp2; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib"; exit 1; }
done
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/pictavert-cli; do
  grep -q " $f\$" "$work/contents" || grep -q " $f " "$work/contents" || {
    echo "the package lacks $f"; cat "$work/contents"; exit 1; }
done
if [ -x "$build/app/gui/pictavert" ]; then
  for f in ./usr/bin/pictavert ./usr/share/pictavert/help/index.html ./usr/share/applications/org.pictavert.Pictavert.desktop \
           ./usr/share/metainfo/org.pictavert.Pictavert.metainfo.xml \
           ./usr/share/icons/hicolor/48x48/apps/pictavert.png; do
    grep -q " $f\$" "$work/contents" || { echo "the package lacks $f"; exit 1; }
  done
fi
dpkg -x "$deb" "$work/root"
"$work/root/usr/bin/pictavert-cli" --version
