#!/usr/bin/env bash
# The Windows zip: the program that the Wine cases test, linked without a
# time stamp or debug sections, the licence and a readme in DOS text, and
# nothing else; unpacked, the program adds the entry to the sample list under
# Wine.
#   windows_zip_test.sh ZIP EXE SOURCE_DIR
set -u
source "$(dirname "$0")/zip_lib.sh"
zip=$(realpath "$1")
exe=$(realpath "$2")
src=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

unpack_zip "$zip" "$exe" add-quorvant.exe txt
x86_64-w64-mingw32-objdump -h add-quorvant.exe >"$scratch/sections" || fail "not a Windows program"
! grep -q ' \.debug' "$scratch/sections" || fail "debug sections: $(grep ' \.debug' "$scratch/sections")"
x86_64-w64-mingw32-objdump -p add-quorvant.exe | grep -q '^Time/Date.*1970$' ||
  fail "a link time stamp: $(x86_64-w64-mingw32-objdump -p add-quorvant.exe | grep '^Time/Date')"

mkdir "$scratch/list" && cp "$src/examples/execauto.yqb" "$scratch/list/execauto.yqb"
cd "$scratch/list" || exit 1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/message"
wine "$scratch/unpacked/add-quorvant.exe" | cmp - "$scratch/message" ||
  fail "the unpacked program did not add the entry"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$src/examples/execauto.yqb"; } |
  cmp - execauto.yqb || fail "the unpacked program wrote a wrong list"
