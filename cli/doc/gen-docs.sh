#!/usr/bin/env bash
# Fills the man page and the bash completion of pictavert-cli from its --help text, so the
# target list and the --set fields there are always the program's own.
#   gen-docs.sh PICTAVERT-CLI VERSION TEMPLATE-DIR OUT-DIR
set -euo pipefail
# A "&" in a list must stay a "&" when it is put into the templates.
shopt -u patsub_replacement 2>/dev/null || true
cli=$1 version=$2 src=$3 out=$4
help=$("$cli" --help)

# The words on the lines under "-t, --target", up to the next option.
targets=$(awk '/^  -t, --target/ {on=1; next} on && /^  +-/ {exit} on && /^                          / {print}' <<<"$help" | xargs)
rules=$(grep -o -- '-e [a-z|]*' <<<"$help" | head -n 1 | cut -c4- | tr '|' ' ')
# "FIELD   VALUES (DEFAULT)" lines after "Fields:", each followed by its help line, up to
# the next option: FIELD, VALUES, DEFAULT and HELP separated by tabs.
fields=$(awk '/Fields:/ {on=1; next} on && /^  +-/ {exit}
  on && /^                          [A-Za-z]/ {if (name != "") print name "\t" values "\t" def "\t" text;
                          name = $1; values = $2; def = $3; gsub(/[()]/, "", def); text = ""; next}
  on && /^                            / {sub(/^ +/, ""); text = $0}
  END {if (name != "") print name "\t" values "\t" def "\t" text}' <<<"$help")
long=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u | xargs)
[ -n "$targets" ] && [ -n "$rules" ] && [ -n "$fields" ] && [ -n "$long" ] || {
  echo "gen-docs: cannot read the lists from $cli --help" >&2; exit 1; }

field_names=$(cut -f1 <<<"$fields" | xargs)
man_fields=$(while IFS=$'\t' read -r name values def text; do
  printf '.TP\n.B %s\n%s (default %s): %s\n' "$name" "${values//|/ | }" "$def" "$text"
done <<<"$fields")
comp_values=$(while IFS=$'\t' read -r name values def text; do
  # Only fields with named values; ranges of numbers have nothing to offer.
  [[ $values == *..* ]] && continue
  printf '          %s) values="%s" ;;\n' "${name,,}" "${values//|/ }"
done <<<"$fields")

mkdir -p "$out"
fill() {
  local text
  text=$(<"$1")
  text=${text//@PV_VERSION@/$version}
  text=${text//@PV_TARGETS@/$targets}
  text=${text//@PV_RULES@/$rules}
  text=${text//@PV_FIELD_NAMES@/$field_names}
  text=${text//@PV_LONG_OPTIONS@/$long}
  text=${text//@PV_FIELDS@/$man_fields}
  text=${text//@PV_FIELD_VALUES@/$comp_values}
  printf '%s\n' "$text" >"$2"
}
fill "$src/pictavert-cli.1.in" "$out/pictavert-cli.1"
fill "$src/pictavert-cli.bash.in" "$out/pictavert-cli.bash"
gzip -9nc "$out/pictavert-cli.1" >"$out/pictavert-cli.1.gz"
