#!/usr/bin/env bash
# The window program without a display: --help and --version answer, a plain start says
# how to convert from the terminal instead of ending in the window system's abort.
set -u
prog=$1
clean=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
fail=0
out=$("${clean[@]}" "$prog" --help 2>&1); rc=$?
[ $rc -eq 0 ] && grep -q '^Usage: pictavert' <<<"$out" || { echo "--help: status $rc: $out"; fail=1; }
out=$("${clean[@]}" "$prog" --version 2>&1); rc=$?
[ $rc -eq 0 ] && grep -q 'Pictavert' <<<"$out" || { echo "--version: status $rc: $out"; fail=1; }
out=$("${clean[@]}" "$prog" 2>&1); rc=$?
[ $rc -eq 1 ] && grep -q 'pictavert-cli' <<<"$out" || { echo "start without display: status $rc: $out"; fail=1; }
[ $fail -eq 0 ] && echo "no-display answers: ok"
exit $fail
