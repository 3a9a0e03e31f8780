#!/usr/bin/env bash
# The Debian package that dpkg-buildpackage made: its metadata, exactly the
# files it should hold with their owners and modes, and, unpacked into a
# scratch root, a program that adds the entry to the sample list.
#   package_test.sh DEB SOURCE_DIR
set -u
fail() { echo "FAIL: $*" >&2; exit 1; }
deb=$(realpath "$1")
src=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n '1s/^add-quorvant (\([^)]*\)).*/\1/p' "$src/debian/changelog")
dpkg-deb -f "$deb" Package Version Maintainer Section Depends Description >"$scratch/fields" ||
  fail "not a package: $deb"
grep -q '^Package: add-quorvant$' "$scratch/fields" || fail "Package: $(cat "$scratch/fields")"
grep -qx "Version: $version" "$scratch/fields" || fail "not version $version: $(cat "$scratch/fields")"
grep -qx "Maintainer: $(sed -n 's/^Maintainer: //p' "$src/debian/control")" "$scratch/fields" ||
  fail "not the maintainer of debian/control: $(cat "$scratch/fields")"
grep -q '^Section: utils$' "$scratch/fields" || fail "Section: $(cat "$scratch/fields")"
for library in libc6 libacl1 libattr1; do
  grep -q "^Depends: .*$library (>= " "$scratch/fields" || fail "no computed Depends on $library: $(cat "$scratch/fields")"
done
grep -q '^Description: .*QUORVANT' "$scratch/fields" || fail "no Description"

dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$scratch/contents" || fail "cannot list $deb"
cat >"$scratch/expected" <<'END'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/add-quorvant
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/add-quorvant/
-rw-r--r-- root/root ./usr/share/doc/add-quorvant/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/add-quorvant/copyright
drwxr-xr-x root/root ./usr/share/doc/add-quorvant/examples/
-rw-r--r-- root/root ./usr/share/doc/add-quorvant/examples/add-quorvant.yml
-rw-r--r-- root/root ./usr/share/doc/add-quorvant/examples/execauto.yqb
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/add-quorvant
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/add-quorvant.1.gz
END
diff "$scratch/expected" "$scratch/contents" >&2 || fail "the package holds other files than these"

root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "cannot unpack"
cmp "$src/debian/copyright" "$root/usr/share/doc/add-quorvant/copyright" || fail "not the copyright file"
cmp "$src/examples/ansible/add-quorvant.yml" "$root/usr/share/doc/add-quorvant/examples/add-quorvant.yml" ||
  fail "not the Ansible example"
gzip -dc "$root/usr/share/man/man1/add-quorvant.1.gz" | cmp - "$src/man/add-quorvant.1" ||
  fail "not the manual page"
mkdir "$scratch/list" && cp "$root/usr/share/doc/add-quorvant/examples/execauto.yqb" "$scratch/list" ||
  fail "no sample list"
cd "$scratch/list" || exit 1
printf 'An entry for QUORVANT has been added to EXECAUTO.YQB.\r\n' >"$scratch/message"
"$root/usr/bin/add-quorvant" | cmp - "$scratch/message" || fail "the packaged program did not add the entry"
{ printf 'QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'; tr -d '\032' <"$src/examples/execauto.yqb"; } |
  cmp - execauto.yqb || fail "the packaged program wrote a wrong list"
