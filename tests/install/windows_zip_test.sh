#!/usr/bin/env bash
# The Windows zip: the program that the Wine cases test, linked without a
# time stamp or debug sections, the licence and a readme in DOS text, and
# nothing else; unpacked, the program adds the entry to the sample list under
# Wine.
#   windows_zip_test.sh ZIP EXE SOURCE_DIR
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
zip=$(realpath "$1")
exe=$(realpath "$2")
src=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%s\n' add-quorvant.exe LICENSE.txt README.txt >"$scratch/expected"
unzip -Z1 "$zip" >"$scratch/names" || fail "cannot list $zip"
diff "$scratch/expected" "$scratch/names" >&2 || fail "the zip holds other files than these"
mkdir "$scratch/unpacked" && unzip -q "$zip" -d "$scratch/unpacked" || fail "cannot unpack $zip"
cd "$scratch/unpacked" || exit 1

cmp "$exe" add-quorvant.exe || fail "not the program that was tested"
x86_64-w64-mingw32-objdump -h add-quorvant.exe >"$scratch/sections" || fail "not a Windows program"
! grep -q ' \.debug' "$scratch/sections" || fail "debug sections: $(grep ' \.debug' "$scratch/sections")"
x86_64-w64-mingw32-objdump -p add-quorvant.exe | grep -q '^Time/Date.*1970$' ||
  fail "a link time stamp: $(x86_64-w64-mingw32-objdump -p add-quorvant.exe | grep '^Time/Date')"

# DOS text: every line ends with CR LF, the last one too.
sed 's/$/\r/' "$src/LICENSE" | cmp - LICENSE.txt || fail "LICENSE.txt is not LICENSE in DOS text"
tr -d '\r' <README.txt | sed 's/$/\r/' | cmp - README.txt || fail "README.txt is not DOS text"
[ "$(tail -c 2 README.txt | od -An -c | tr -d ' ')" = '\r\n' ] || fail "README.txt has no last line end"
grep -q QUORVANT README.txt || fail "README.txt does not say what the program does"

mkdir "$scratch/list" && cp "$src/examples/execauto.yqb" "$scratch/list/execauto.yqb"
cd "$scratch/list" || exit 1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/message"
wine "$scratch/unpacked/add-quorvant.exe" | cmp - "$scratch/message" ||
  fail "the unpacked program did not add the entry"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$src/examples/execauto.yqb"; } |
  cmp - execauto.yqb || fail "the unpacked program wrote a wrong list"
