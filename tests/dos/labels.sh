#!/usr/bin/env bash
# labels.sh COM: a volume label (a raw directory entry with attribute 08h in
# the root) named like the list, the work file or a marker of the program is
# never taken for that file: the run goes on beside it as DOS does. DOSBox's
# attribute call (int 21h AX=4300h) finds a label whose eleven letters are
# those of the name as the directory holds it, though its other calls by
# name do not. Each case is a FAT disk of its own with the run
# in its root, where alone a label can be, all run in one start of DOSBox;
# after each, the status says the truth (1: the list as it was), the label
# is still there, and fsck.vfat finds the disk sound.
set -euo pipefail
com=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
dos_scratch "$com"
printf 'EDIT\r\n' >old
printf "${entry}EDIT\\r\\n" >new

# The cases: the name that the label's eleven letters spell, as a directory
# holds a file's name (eight letters and three, each part filled up with
# spaces), whether a list is there, and what the run is to answer and leave
# as the list (old, new, entry: the entry alone, or none).
cases=(
  "EXECAUTO.YQB list 0 new"
  "EXECAUTO.YQB - - none"
  "\$TEMP\$.\$\$\$ list 0 new"
  "\$TEMP\$.\$\$\$ - 0 entry"
  "\$TEMP\$.NEW list 0 new"
  "\$TEMP\$.NEW - 0 entry"
  "\$TEMP\$.OLD list 0 new"
)
# eleven NAME: the label's letters for the file name NAME.
eleven() {
  printf '%-8s%-3s' "${1%.*}" "${1#*.}"
}
batch=host/RUN.BAT
: >"$batch"
k=0
for c in "${cases[@]}"; do
  read -r label list _ _ <<<"$c"
  k=$((k + 1))
  mkfs.vfat -C -s 4 "$k.img" 2048 >/dev/null
  mlabel -i "$k.img" "::$(eleven "$label")"
  [ "$list" = - ] || mcopy -i "$k.img" old ::/EXECAUTO.YQB
  printf 'IMGMOUNT D %s -t hdd -fs fat -size 512,4,16,64\r\nD:\r\n' "$scratch/$k.img"
  printf 'C:\\ADDQUORV.COM >C:\\%d.OUT\r\n' "$k"
  printf 'IF ERRORLEVEL 1 GOTO O%d\r\nECHO 0 >C:\\%d.ST\r\nGOTO E%d\r\n' "$k" "$k" "$k"
  printf ':O%d\r\nECHO 1 >C:\\%d.ST\r\n:E%d\r\nC:\r\nIMGMOUNT -U D\r\n' "$k" "$k" "$k"
done >>"$batch"
printf 'ECHO done >C:\\DONE\r\nEXIT\r\n' >>"$batch"
dosbox_conf dosbox.conf "mount c $scratch/host" 'c:\run.bat'
dosbox_start "$scratch" dosbox.conf >dosbox.log 2>&1 || true
[ -f host/DONE ] || { echo "DOSBox did not run the cases to their end" >&2; exit 1; }

failures=0
k=0
for c in "${cases[@]}"; do
  read -r label list want_status want_list <<<"$c"
  k=$((k + 1))
  what="label $label, ${list/-/no} list"
  status=$(tr -dc 0-9 <"host/$k.ST")
  said=$(tr -d '\r\n' <"host/$k.OUT")
  problem=""
  [ "$want_status" = - ] || [ "$status" = "$want_status" ] || problem+=" status $status ($said)"
  [ "$status" = 0 ] || [ "$said" != "$added" ] || problem+=" '$said' with status $status"
  mlabel -s -i "$k.img" :: | grep -q -F "is $(eleven "$label")" || problem+=" the label is gone"
  rm -rf got && mkdir got
  mcopy -n -i "$k.img" '::/*' got/ 2>/dev/null || true
  case $want_list in
  none)
    # No list before: either the run refused and made none, or it made one.
    if [ -e got/EXECAUTO.YQB ]; then
      [ "$status" = 0 ] && cmp -s got/EXECAUTO.YQB <(printf "$entry") || problem+=" a list made, status $status"
    else
      [ "$status" = 1 ] || problem+=" no list, status $status"
    fi
    ;;
  entry) cmp -s got/EXECAUTO.YQB <(printf "$entry") || problem+=" the list is not the entry alone" ;;
  *) cmp -s got/EXECAUTO.YQB "$want_list" || problem+=" the list is not the $want_list one" ;;
  esac
  for f in got/*; do
    case ${f##*/} in
    EXECAUTO.YQB | '*') ;;
    *) [ ! -s "$f" ] || problem+=" left ${f##*/} of $(stat -c %s "$f") bytes" ;;
    esac
  done
  fsck.vfat -n "$k.img" >fsck.log 2>&1 || problem+=" fsck.vfat: $(cat fsck.log)"
  if [ -n "$problem" ]; then
    echo "FAIL: $what:$problem" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || exit 1
echo "${#cases[@]} labels never taken for a file"
