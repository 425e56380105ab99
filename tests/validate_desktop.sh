#!/usr/bin/env bash
# The desktop entry passes desktop-file-validate without errors or hints, and the metainfo
# passes appstreamcli's strict validation. Exit 77 (skipped) when the validators are missing.
set -u
desktop=$1 metainfo=$2
command -v desktop-file-validate >/dev/null && command -v appstreamcli >/dev/null || {
  echo "desktop-file-validate or appstreamcli is not installed"; exit 77; }
out=$(desktop-file-validate "$desktop" 2>&1)
if [ -n "$out" ]; then echo "$out"; exit 1; fi
appstreamcli validate --strict --no-net "$metainfo" || exit 1
# The launchable names the desktop entry that is installed.
id=$(basename "$desktop")
grep -q "<launchable type=\"desktop-id\">$id</launchable>" "$metainfo" || {
  echo "the metainfo does not launch $id"; exit 1; }
# The metainfo provides the types the desktop entry opens.
types() { tr ';' '\n' | grep -v '^$' | sort; }
from_desktop=$(grep '^MimeType=' "$desktop" | cut -d= -f2 | types)
from_metainfo=$(grep -o '<mediatype>[^<]*' "$metainfo" | cut -d'>' -f2 | types)
[ "$from_desktop" = "$from_metainfo" ] || {
  echo "MIME types differ between the desktop entry and the metainfo:"
  diff <(echo "$from_desktop") <(echo "$from_metainfo"); exit 1; }
# The screenshot it names ships beside it.
shot=$(grep -o '<image[^>]*>[^<]*' "$metainfo" | head -n 1 | sed 's/.*>//')
[ -f "$(dirname "$metainfo")/$(basename "$shot")" ] || {
  echo "the screenshot $(basename "$shot") is not beside the metainfo"; exit 1; }
echo "desktop entry and metainfo valid"
