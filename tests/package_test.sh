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
# Computed from the programs' libraries: the package of every library a program needs is
# a dependency (the codecs among them).
grep -q libjpeg <<<"$depends" && grep -q libpng <<<"$depends" || { echo "Depends lacks the codecs"; exit 1; }
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/pictavert-cli ./usr/share/man/man1/pictavert-cli.1.gz \
         ./usr/share/bash-completion/completions/pictavert-cli; do
  grep -q " $f\$" "$work/contents" || grep -q " $f " "$work/contents" || {
    echo "the package lacks $f"; cat "$work/contents"; exit 1; }
done
if [ -x "$build/app/gui/pictavert" ]; then
  for f in ./usr/bin/pictavert ./usr/share/pictavert/help/index.html ./usr/share/applications/org.pictavert.Pictavert.desktop \
           ./usr/share/metainfo/org.pictavert.Pictavert.metainfo.xml \
           ./usr/share/icons/hicolor/48x48/apps/pictavert.png ./usr/share/icons/hicolor/scalable/apps/pictavert.svg \
           ./usr/share/pictavert/help/index.en.html ./usr/share/pictavert/translations/pictavert_en.qm \
           ./usr/share/pictavert/screenshot.png ./usr/share/man/man1/pictavert.1.gz; do
    grep -q " $f\$" "$work/contents" || { echo "the package lacks $f"; exit 1; }
  done
fi
dpkg -x "$deb" "$work/root"
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for program in "$work"/root/usr/bin/*; do
  # Each library the program loads, as the loader finds it, and the package holding it.
  while read -r lib path; do
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
    owner=$(head -n 1 <<<"$owner" | cut -d: -f1)
    [ -n "$owner" ] || continue
    grep -qxF "$owner" <<<"$depends_names" || {
      echo "$(basename "$program") needs $lib from $owner, which Depends lacks"; exit 1; }
  done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// && $1 !~ /^linux-vdso/ {print $1, $3}' | \
           grep -F -f <(objdump -p "$program" | awk '/NEEDED/ {print $2}'))
done
"$work/root/usr/bin/pictavert-cli" --version
# The unpacked window finds its translation and help page under its own share/ folder.
if [ -x "$work/root/usr/bin/pictavert" ]; then
  QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/pictavert" --version
fi
