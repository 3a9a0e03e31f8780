#!/usr/bin/env bash
# skipped.sh JUNIT [STATUS]: after a run of the suite, lists each case that
# was skipped with what it said of why (its SKIP line and what follows), from
# the JUnit file that the run wrote (the release, debug and sanitize presets
# write suite.xml in their build folder); CTest itself only counts them. Ends
# with STATUS (0), so that it can follow the suite and keep its status:
#   cmake --workflow --preset release; bash tests/skipped.sh build/release/suite.xml $?
set -u
status=${2:-0}
if [ ! -f "${1-}" ]; then
  echo "skipped.sh: no JUnit file ${1-} to list the skipped cases from" >&2
  exit "$status"
fi
awk '
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
/<testcase / {
  match($0, /name="[^"]*"/); name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
  skipped = 0; reason = ""
}
# CTest marks as skipped also a case it could not start, which it counts as
# failed and reports itself.
/<skipped message="(SKIP_RETURN_CODE=|SKIP_REGULAR_EXPRESSION|Disabled)/ { skipped = 1 }
/<system-out>/ { inside = 1; sub(/.*<system-out>/, "") }
inside {
  line = $0
  if (sub(/<\/system-out>.*/, "", line)) inside = 0
  line = unescape(line)
  # The reason is the SKIP line and what the case printed after it.
  if (reason != "" && line != "") reason = reason "; " line
  if (line ~ /^SKIP: / && reason == "") reason = substr(line, 7)
}
/<\/testcase>/ && skipped { names[++n] = name; why[n] = reason == "" ? "(no reason given)" : reason }
END {
  if (n == 0) exit
  printf "Skipped, and why (%d):\n", n
  for (i = 1; i <= n; i++) printf "  %s: %s\n", names[i], why[i]
}' "$1"
exit "$status"
