# zip_lib.sh - what the tests of the Windows and the DOS zips share.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# unpack_zip ZIP PROGRAM NAME SUFFIX: ZIP holds exactly NAME, LICENSE.SUFFIX
# and README.SUFFIX, NAME being PROGRAM, and the licence and the readme in
# DOS text (every line ends with CR LF, the last one too). Unpacks it into
# $scratch/unpacked and goes there.
unpack_zip() {
  local zip=$1 program=$2 name=$3 suffix=$4
  printf '%s\n' "$name" "LICENSE.$suffix" "README.$suffix" >"$scratch/expected"
  unzip -Z1 "$zip" >"$scratch/names" || fail "cannot list $zip"
  diff "$scratch/expected" "$scratch/names" >&2 || fail "the zip holds other files than these"
  mkdir "$scratch/unpacked" && unzip -q "$zip" -d "$scratch/unpacked" || fail "cannot unpack $zip"
  cd "$scratch/unpacked" || exit 1
  cmp "$program" "$name" || fail "not the program that was tested"
  local readme=README.$suffix
  sed 's/$/\r/' "$src/LICENSE" | cmp - "LICENSE.$suffix" ||
    fail "LICENSE.$suffix is not LICENSE in DOS text"
  tr -d '\r' <"$readme" | sed 's/$/\r/' | cmp - "$readme" || fail "$readme is not DOS text"
  [ "$(tail -c 2 "$readme" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$readme has no last line end"
  grep -q QUORVANT "$readme" || fail "$readme does not say what the program does"
}
