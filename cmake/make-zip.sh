#!/bin/sh
# make-zip.sh ZIP SOURCE_DIR ZIP_PROGRAM PROGRAM NAME MODE README TEXT_SUFFIX:
# packs a program, as NAME with MODE, with the licence and the readme
# (SOURCE_DIR/README), both as DOS text, as LICENSE.TEXT_SUFFIX and
# README.TEXT_SUFFIX, into ZIP (an absolute name). The Windows and the DOS
# zips are made by it.
#
# Every build of the same sources gives the same bytes. The files get fixed
# modes and the date of the latest release in debian/changelog (unless
# SOURCE_DATE_EPOCH says otherwise); zip stores that date as local time, so
# it runs in UTC, and -X leaves out owners, groups and other Unix extras.
set -eu
zip=$1
src=$2
zip_program=$3
program=$4
name=$5
mode=$6
readme=$7
suffix=$8
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" +%s)
fi
cp "$program" "$stage/$name"
sed 's/$/\r/' "$src/LICENSE" >"$stage/LICENSE.$suffix"
sed 's/$/\r/' "$src/$readme" >"$stage/README.$suffix"
chmod 644 "$stage/LICENSE.$suffix" "$stage/README.$suffix"
chmod "$mode" "$stage/$name"
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
rm -f "$zip"
cd "$stage"
# zip takes options from the variables ZIP and ZIPOPT; none are wanted here.
TZ=UTC0 ZIP= ZIPOPT= "$zip_program" -X -q "$zip" "$name" "LICENSE.$suffix" "README.$suffix"
