#!/usr/bin/env bash
# The DOS zip: the program that the DOS cases test, the licence and a readme
# in DOS text, each under a DOS name, and nothing else; unpacked, the program
# adds the entry to the sample list in DOSBox.
#   dos_zip_test.sh ZIP COM SOURCE_DIR
set -u
source "$(dirname "$0")/zip_lib.sh"
source "$(dirname "$0")/../dos/lib.sh"
zip=$(realpath "$1")
com=$(realpath "$2")
src=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

unpack_zip "$zip" "$com" ADDQUORV.COM TXT

mkdir "$scratch/list" && cp "$src/examples/execauto.yqb" "$scratch/list/EXECAUTO.YQB"
dosbox_conf "$scratch/dosbox.conf" "mount c $scratch/unpacked" "mount d $scratch/list" d: \
  'c:\addquorv.com >c:\out.txt' exit
dosbox_start "$scratch" "$scratch/dosbox.conf" >"$scratch/dosbox.log" 2>&1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/message"
find "$scratch/unpacked" -iname out.txt -exec cat {} + | cmp - "$scratch/message" ||
  fail "the unpacked program did not add the entry: $(cat "$scratch/dosbox.log")"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$src/examples/execauto.yqb"; } |
  cmp - "$(find "$scratch/list" -iname execauto.yqb)" || fail "the unpacked program wrote a wrong list"
[ "$(ls "$scratch/list")" = EXECAUTO.YQB ] || fail "the list's folder holds $(ls "$scratch/list")"
