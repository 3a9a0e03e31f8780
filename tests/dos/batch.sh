#!/usr/bin/env bash
# batch.sh COM PROGRAM OUT CASES: makes the steps of every DOS case (see
# lib.sh), then runs them all with the DOS program COM in one start of
# DOSBox, each in a folder of its own on a FAT hard disk, and puts what DOS
# printed, ended with and left beside each step, in OUT/cases/CASE/steps/N/dos.
# PROGRAM is the Linux program that the end-to-end cases are recorded with.
# CASES has a line "CASE FILE FUNCTION" for each case.
#
# The disk is an image with a partition table, made with sfdisk and
# mkfs.vfat, filled and read back with mtools, and mounted by DOSBox's
# imgmount, so that the read-only attribute and DOS's own FAT handling are
# under test. A step that is to run on a nearly full disk, or on a damaged
# one, gets a small disk of its own, filled up to the free space it asks
# for, or with the FAT chains it names cut short. With DOS_KEEP set,
# the scratch folder (the disks, the batch file, DOSBox's settings) stays.
set -euo pipefail
com=$(realpath "$1")
export DOS_LINUX_PROGRAM
DOS_LINUX_PROGRAM=$(realpath "$2")
out=$3
cases=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
export MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1
rm -rf "$out"
mkdir -p "$out/cases"
scratch=$(mktemp -d)
trap '[ -n "${DOS_KEEP:-}" ] || rm -rf "$scratch"' EXIT

# Every case is recorded in a fresh folder of its own, several at once.
record() {
  local dir=$DOS_OUT/cases/$1 reason
  mkdir -p "$dir/steps"
  reason=$(not_on_dos "$1")
  if [ -n "$reason" ]; then
    echo "$reason" >"$dir/not-on-dos"
    return
  fi
  DOS_STEPS=$dir/steps bash "$DOS_HERE/../e2e/run_case.sh" "$DOS_HERE/record.sh" "$2" "$3" \
    >"$dir/log" 2>&1
  echo $? >"$dir/recorded"
}
export -f record not_on_dos
export DOS_OUT=$out DOS_HERE=$here
xargs -P "$(nproc)" -L 1 bash -c 'record "$@"' _ <"$cases"

# The geometry that DOSBox is told: 512-byte sectors, 63 sectors a track, 16
# heads, 32 cylinders; the partition starts at the second track.
sectors=$((63 * 16 * 32))
first=63
disk=$scratch/disk.img
truncate -s $((sectors * 512)) "$disk"
printf 'start=%d, type=06\n' "$first" | sfdisk -q "$disk"
mkfs.vfat --offset "$first" -h "$first" "$disk" >/dev/null
d=$disk@@$((first * 512))

# upper_names DIR: gives everything in DIR its name in capitals, as DOS keeps it.
upper_names() {
  local path name
  find "$1" -mindepth 1 -depth -print0 | while IFS= read -r -d '' path; do
    name=${path##*/}
    [ "$name" = "${name^^}" ] || mv "$path" "${path%/*}/${name^^}"
  done
}

# field IMAGE AT BYTES: the number of BYTES bytes (1 or 2) at AT in IMAGE.
field() {
  od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '
}

# end_chain IMAGE PATH: ends the FAT chain of the file PATH on the FAT12 disk
# IMAGE after its first cluster, in each copy of the FAT, as a damaged disk
# would have it; its directory entry keeps its size.
end_chain() {
  local first sector reserved fats per_fat k at word
  first=$(mshowfat -i "$1" "::/$2" | sed -n 's/.*<\([0-9]*\)-.*/\1/p')
  [ -n "$first" ] || { echo "$2 has no cluster past its first" >&2; exit 1; }
  sector=$(field "$1" 11 2) reserved=$(field "$1" 14 2) fats=$(field "$1" 16 1)
  per_fat=$(field "$1" 22 2)
  for ((k = 0; k < fats; k++)); do
    at=$(((reserved + k * per_fat) * sector + first * 3 / 2))
    word=$(field "$1" "$at" 2)
    if ((first % 2)); then word=$(((word & 0xf) | 0xfff0)); else word=$(((word & 0xf000) | 0xfff)); fi
    # shellcheck disable=SC2059
    printf "$(printf '\\x%02x\\x%02x' $((word & 0xff)) $((word >> 8)))" |
      dd of="$1" bs=1 seek="$at" conv=notrunc status=none
  done
  [ "$(mshowfat -i "$1" "::/$2")" = "::/$2 <$first>" ] || { echo "the chain of $2 was not cut" >&2; exit 1; }
}

# mark_attributes IMAGE FOLDER ATTRIB: gives the files of the step folder on
# the disk the attributes that ATTRIB lists.
mark_attributes() {
  local letters path flags letter
  while read -r letters path; do
    flags=()
    for letter in $(grep -o . <<<"$letters"); do flags+=("+$letter"); done
    mattrib -i "$1" "${flags[@]}" "::/$2/${path^^}"
  done <"$3"
}

host=$scratch/host
mkdir -p "$host/R" "$scratch/stage"
cp "$com" "$host/ADDQUORV.COM"
batch=$scratch/run.bat
: >"$batch"
: >"$out/steps"
k=0
while read -r id _; do
  for step in "$out/cases/$id"/steps/*/; do
    step=${step%/}
    [ -d "$step/in" ] && [ ! -e "$step/not-on-dos" ] || continue
    k=$((k + 1))
    name=$(printf 'S%04d' "$k")
    drive=D
    if [ -f "$step/free" ] || [ -f "$step/cut" ]; then
      # A small disk, FAT12 with clusters of 2 KiB, with no partition table:
      # DOSBox takes a disk of a few MiB without one.
      drive=E
      small=$scratch/$name.img
      mkfs.vfat -C "$small" 2048 >/dev/null
      cp -a "$step/in" "$scratch/$name" && upper_names "$scratch/$name"
      mcopy -s -m -i "$small" "$scratch/$name" ::/
      mark_attributes "$small" "$name" "$step/in.attrib"
      if [ -f "$step/cut" ]; then
        while read -r path; do end_chain "$small" "$name/${path^^}"; done <"$step/cut"
      fi
      if [ -f "$step/free" ]; then
        free=$(mdir -i "$small" ::/ | sed -n 's/ bytes free//p' | tr -dc 0-9)
        fill=$((free - $(cat "$step/free")))
        if [ "$fill" -gt 0 ]; then
          truncate -s "$fill" "$scratch/filler" && mcopy -i "$small" "$scratch/filler" ::/FILLER
        fi
      fi
      echo "IMGMOUNT E $small -t hdd -fs fat -size 512,4,16,64" >>"$batch"
    else
      cp -a "$step/in" "$scratch/stage/$name"
      upper_names "$scratch/stage/$name"
    fi
    echo "$k $id ${step##*/} $drive" >>"$out/steps"
    args=$(tr '\n' ' ' <"$step/args")
    n=${name#S}
    cat >>"$batch" <<EOF
$drive:
CD \\$name
C:\\ADDQUORV.COM $args>C:\\R\\$n.OUT
IF ERRORLEVEL 2 GOTO X$n
IF ERRORLEVEL 1 GOTO O$n
ECHO 0 >C:\\R\\$n.ST
GOTO E$n
:O$n
ECHO 1 >C:\\R\\$n.ST
GOTO E$n
:X$n
ECHO 2 >C:\\R\\$n.ST
:E$n
EOF
    [ "$drive" = D ] || echo "IMGMOUNT -U E" >>"$batch"
  done
done <"$cases"
[ "$k" -gt 0 ] || { echo "no steps to run" >&2; exit 1; }
if [ -n "$(ls "$scratch/stage")" ]; then
  mcopy -s -m -i "$d" "$scratch/stage"/* ::/
fi
while read -r k id n drive; do
  [ "$drive" = D ] || continue
  mark_attributes "$d" "$(printf 'S%04d' "$k")" "$out/cases/$id/steps/$n/in.attrib"
done <"$out/steps"
# The disk is unmounted before DOSBox ends, so that all it wrote reaches the image.
printf 'C:\nIMGMOUNT -U D\nECHO done >C:\\R\\DONE\nEXIT\n' >>"$batch"
sed 's/$/\r/' "$batch" >"$host/RUN.BAT"

dosbox_conf "$scratch/dosbox.conf" "mount c $host" \
  "imgmount d $disk -t hdd -fs fat -size 512,$first,16,32" 'c:\run.bat'
dosbox_start "$scratch" "$scratch/dosbox.conf" >"$out/dosbox.log" 2>&1 || true
[ -f "$host/R/DONE" ] || { echo "DOSBox did not run the batch to its end:" >&2; cat "$out/dosbox.log" >&2; exit 1; }

# What DOS left: the files, and their attributes.
mkdir "$scratch/back"
mcopy -s -i "$d" '::/*' "$scratch/back/"
mattrib -X -/ -i "$d" ::/ >"$scratch/attrib"
while read -r k id n drive; do
  name=$(printf 'S%04d' "$k")
  result=$out/cases/$id/steps/$n/dos
  mkdir -p "$result"
  tr -dc 0-9 <"$host/R/${name#S}.ST" >"$result/status"
  cp "$host/R/${name#S}.OUT" "$result/stdout"
  listing=$scratch/attrib
  if [ "$drive" = D ]; then
    cp -a "$scratch/back/$name" "$result/after"
  else
    mcopy -s -i "$scratch/$name.img" "::/$name" "$result/"
    mv "$result/$name" "$result/after"
    mattrib -X -/ -i "$scratch/$name.img" ::/ >"$scratch/attrib.$name"
    listing=$scratch/attrib.$name
    # A disk of its own that was not damaged on purpose is looked over by
    # fsck.vfat as well (see check.sh).
    if [ ! -f "$out/cases/$id/steps/$n/cut" ]; then
      fsck.vfat -n "$scratch/$name.img" >"$result/fsck" 2>&1 && echo 0 >"$result/fsck.status" ||
        echo $? >"$result/fsck.status"
    fi
  fi
  # "AR ::/S0001/NAME" becomes "r NAME".
  while read -r flags path; do
    case $path in "::/$name/"*) ;; *) continue ;; esac
    letters=$(tr -dc RHS <<<"$flags" | tr RHS rhs)
    [ -z "$letters" ] || echo "$letters ${path#::/"$name"/}"
  done <"$listing" >"$result/after.attrib"
done <"$out/steps"
echo "DOSBox ran $(wc -l <"$out/steps") steps"
