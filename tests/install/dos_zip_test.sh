#!/usr/bin/env bash
# The DOS zip: the program that the DOS cases test, the licence and a readme
# in DOS text, each under a DOS name, and nothing else; unpacked, the program
# adds the entry to the sample list in DOSBox.
#   dos_zip_test.sh ZIP COM SOURCE_DIR
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
zip=$(realpath "$1")
com=$(realpath "$2")
src=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%s\n' ADDQUORV.COM LICENSE.TXT README.TXT >"$scratch/expected"
unzip -Z1 "$zip" >"$scratch/names" || fail "cannot list $zip"
diff "$scratch/expected" "$scratch/names" >&2 || fail "the zip holds other files than these"
mkdir "$scratch/unpacked" && unzip -q "$zip" -d "$scratch/unpacked" || fail "cannot unpack $zip"
cd "$scratch/unpacked" || exit 1
cmp "$com" ADDQUORV.COM || fail "not the program that was tested"

# DOS text: every line ends with CR LF, the last one too.
sed 's/$/\r/' "$src/LICENSE" | cmp - LICENSE.TXT || fail "LICENSE.TXT is not LICENSE in DOS text"
tr -d '\r' <README.TXT | sed 's/$/\r/' | cmp - README.TXT || fail "README.TXT is not DOS text"
[ "$(tail -c 2 README.TXT | od -An -c | tr -d ' ')" = '\r\n' ] || fail "README.TXT has no last line end"
grep -q QUORVANT README.TXT || fail "README.TXT does not say what the program does"

mkdir "$scratch/list" && cp "$src/examples/execauto.yqb" "$scratch/list/EXECAUTO.YQB"
cat >"$scratch/dosbox.conf" <<CONF
[dosbox]
memsize=4
[cpu]
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c $scratch/unpacked
mount d $scratch/list
d:
c:\\addquorv.com >c:\\out.txt
exit
CONF
HOME=$scratch SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout 60 dosbox -conf "$scratch/dosbox.conf" >"$scratch/dosbox.log" 2>&1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/message"
find "$scratch/unpacked" -iname out.txt -exec cat {} + | cmp - "$scratch/message" ||
  fail "the unpacked program did not add the entry: $(cat "$scratch/dosbox.log")"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$src/examples/execauto.yqb"; } |
  cmp - "$(find "$scratch/list" -iname execauto.yqb)" || fail "the unpacked program wrote a wrong list"
[ "$(ls "$scratch/list")" = EXECAUTO.YQB ] || fail "the list's folder holds $(ls "$scratch/list")"
