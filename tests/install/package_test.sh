#!/usr/bin/env bash
# The Debian package: built by CPack from the build tree, with its metadata,
# unpacked into a scratch root, whose program then adds the entry to a
# sample list and whose manual page is in place.
#   package_test.sh BUILD_DIR SAMPLE_LIST
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
build=$1
sample=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(ls "$scratch"/out/add-quorvant_*.deb) || fail "no package made"

dpkg-deb -f "$deb" Package Maintainer Description Depends Section >"$scratch/fields"
grep -q '^Package: add-quorvant$' "$scratch/fields" || fail "Package: $(cat "$scratch/fields")"
grep -q '^Maintainer: .*<.*@.*>$' "$scratch/fields" || fail "no Maintainer"
grep -q '^Description: .*QUORVANT' "$scratch/fields" || fail "no Description"
grep -q '^Depends: .*libc6' "$scratch/fields" || fail "no computed Depends"

dpkg-deb -x "$deb" "$scratch/root" || fail "cannot unpack"
[ -f "$scratch/root/usr/share/man/man1/add-quorvant.1" ] || fail "no manual page"
mkdir "$scratch/list" && cp "$sample" "$scratch/list/execauto.yqb"
cd "$scratch/list" || exit 1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/expected"
"$scratch/root/usr/bin/add-quorvant" | cmp - "$scratch/expected" || fail "the packaged program did not add the entry"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$sample"; } | cmp - execauto.yqb ||
  fail "the packaged program wrote a wrong list"
