#!/usr/bin/env bash
# The man pages name every long option of their program's --help, render without warnings,
# and the bash completion offers the targets, rules and --set fields of pictavert-cli.
#   docs_test.sh PICTAVERT-CLI CLI-DOC-DIR [PICTAVERT PICTAVERT.1]
set -uo pipefail
cli=$1 doc=$2 gui=${3:-} guiman=${4:-}
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Every long option of --help in the man page, as the man source writes it ("\-\-skip\-existing").
man_has_options() {
  local help=$1 man=$2 opt
  for opt in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "${opt//-/\\-}" "$man" || bad "$(basename "$man") lacks $opt"
  done
  local warnings
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -K utf8 "$man" 2>&1)
  [ -z "$warnings" ] || bad "$(basename "$man") renders with warnings: $warnings"
}

help=$("$cli" --help)
man_has_options "$help" "$doc/pictavert-cli.1"
fields=$(awk '/Fields:/ {on=1; next} on && /^  +-/ {exit} on && /^                          [A-Za-z]/ {print $1}' <<<"$help")
[ -n "$fields" ] || bad "no --set fields found in --help"
for f in $fields; do grep -q "^\.B $f\$" "$doc/pictavert-cli.1" || bad "the man page lacks the field $f"; done
zcat "$doc/pictavert-cli.1.gz" | cmp -s - "$doc/pictavert-cli.1" || bad "pictavert-cli.1.gz is stale"

# Completion: what bash offers for a command line typed so far, with bash's default word
# breaks ("=" among them).
wordbreaks=$' \t\n"\'><=;|&(:'
complete_line() {
  bash -c '
    COMP_WORDBREAKS=$3
    source "$1"
    COMP_LINE=$2 COMP_POINT=${#2}
    _pictavert_cli
    printf "%s\n" "${COMPREPLY[@]}"' _ "$doc/pictavert-cli.bash" "$1" "$wordbreaks" | sort | xargs
}
bash -n "$doc/pictavert-cli.bash" || bad "the completion does not parse"
while IFS='|' read -r line want; do
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || bad "completing '$line': got '$got', want '$want'"
done <<'CASES'
pictavert-cli -t pn|png pnm
pictavert-cli --target=jp|jp2 jpe jpeg jpg
pictavert-cli -e |ask overwrite rename skip
pictavert-cli --existing=re|rename
pictavert-cli --sk|--skip-existing
pictavert-cli --set JpegQ|JpegQuality=
pictavert-cli --set jpegdctmethod=|Float IntegerFast IntegerSlow
pictavert-cli --set PngFilter=P|Paeth
pictavert-cli --set JpegQuality=|
pictavert-cli --filter b|bicubic bilinear box
pictavert-cli --rotate=|180 270 90
pictavert-cli --flip |h v
CASES
# Fields as --help lists them, whatever branch added them.
for f in $fields; do
  got=$(complete_line "pictavert-cli -q --set $f")
  [ "$got" = "$f=" ] || bad "completing the field $f: got '$got'"
done
# Every target of --help is offered.
targets=$(complete_line "pictavert-cli -t ")
for t in $(awk '/^  -t, --target/ {on=1; next} on && /^  +-/ {exit} on {print}' <<<"$help"); do
  [[ " $targets " == *" $t "* ]] || bad "the completion does not offer the target $t"
done

if [ -n "$gui" ]; then
  man_has_options "$(QT_QPA_PLATFORM=offscreen "$gui" --help)" "$guiman"
fi
[ $fail -eq 0 ] && echo "man pages and completion agree with --help"
exit $fail
