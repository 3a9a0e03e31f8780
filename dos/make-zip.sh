#!/bin/sh
# make-zip.sh ZIP COM SOURCE_DIR [ZIP_PROGRAM]: packs the DOS program with the
# licence and the readme, both as DOS text, into ZIP (an absolute name), each
# under a DOS name.
#
# Every build of the same sources gives the same bytes. The files get fixed
# modes and the date of the latest release in debian/changelog (unless
# SOURCE_DATE_EPOCH says otherwise); zip stores that date as local time, so
# it runs in UTC, and -X leaves out owners, groups and other Unix extras.
set -eu
zip=$1
com=$2
src=$3
zip_program=${4:-zip}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" +%s)
fi
cp "$com" "$stage/ADDQUORV.COM"
sed 's/$/\r/' "$src/LICENSE" >"$stage/LICENSE.TXT"
sed 's/$/\r/' "$src/dos/README.TXT" >"$stage/README.TXT"
chmod 644 "$stage"/*
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
rm -f "$zip"
cd "$stage"
# zip takes options from the variables ZIP and ZIPOPT; none are wanted here.
TZ=UTC0 ZIP= ZIPOPT= "$zip_program" -X -q "$zip" ADDQUORV.COM LICENSE.TXT README.TXT
