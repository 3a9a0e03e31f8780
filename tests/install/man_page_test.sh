#!/usr/bin/env bash
# The manual page is man(7) roff that groff takes without a single warning,
# and at every width from 40 to 100 columns it breaks no file name and no
# QUORVANT across two lines.
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
warnings=$(groff -man -ww -z "$1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"

# How often each name occurs whole in the page rendered as plain text.
names() {
  groff -man -Tutf8 -P-cbou -rLL="$1"n "$2" |
    grep -oiE 'execauto\.yqb|\$temp\$\.\$\$\$|quorvant' | sort | uniq -c
}
wide=$(names 1000 "$1")
[ -n "$wide" ] || fail "the page names no files"
for width in $(seq 40 100); do
  [ "$(names "$width" "$1")" = "$wide" ] || fail "a name is broken at $width columns"
done
