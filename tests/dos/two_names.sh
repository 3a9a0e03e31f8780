#!/usr/bin/env bash
# two_names.sh COM PROGRAM: the list under a second name, as a rename that a
# reset cut in two leaves in DOSBox (the new directory entry written, the
# old one not yet deleted), or Linux's vfat driver cut while it syncs a
# rename: here the work file's entry is a copy of the list's, with its first
# cluster and its size, and the two share the list's clusters. Earlier
# versions renamed the work file to the list's name, so a cut there left
# exactly this; the removal of either name frees the other's text. The next
# run, of the DOS program in DOSBox or of PROGRAM on the disk through
# fusefat (a FAT stick moved between machines), answers that the entry is
# there and frees nothing: afterwards the list still holds its text and its
# clusters are still taken in the FAT.
set -euo pipefail
com=$(realpath "$1")
program=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
dos_scratch "$com"
for i in $(seq 200); do printf 'LINE %03d\r\n' "$i"; done >text
{ printf "$entry" && cat text; } >new
mkfs.vfat -C -s 4 disk.img 2048 >/dev/null
mcopy -i disk.img new ::/EXECAUTO.YQB
field() { od -An -tu"$2" -j "$1" -N "$2" disk.img | tr -d ' '; }
root=$((($(field 14 2) + $(field 16 1) * $(field 22 2)) * $(field 11 2)))
[ "$(dd if=disk.img bs=1 skip="$root" count=11 status=none)" = "EXECAUTOYQB" ] ||
  { echo "the list is not the first entry of the root" >&2; exit 1; }
# The second entry: the list's, under the work file's name.
{ printf '$TEMP$  $$$' && dd if=disk.img bs=1 skip=$((root + 11)) count=21 status=none; } |
  dd of=disk.img bs=1 seek=$((root + 32)) conv=notrunc status=none
fsck.vfat -n disk.img >fsck.log 2>&1 || true
grep -q -i share fsck.log || { echo "the two names share no cluster" >&2; exit 1; }
chain=$(mshowfat -i disk.img ::/EXECAUTO.YQB)
cp disk.img state.img
failures=0
for by in dos linux; do
  cp state.img disk.img
  if [ $by = dos ]; then
    dos_disk_run "$scratch"
  else
    mkdir -p mnt && fusefat -o rw+ disk.img mnt || { echo "cannot mount the disk" >&2; exit 1; }
    status=0
    said=$(cd mnt && timeout 60 "$program") || status=$?
    said=${said%$'\r'}
    fusermount -u mnt
  fi
  problem=""
  [ "$status" = 1 ] && [ "$said" = "$already" ] || problem+=" the run said '$said' ($status)"
  rm -f got
  mcopy -n -i disk.img ::/EXECAUTO.YQB got 2>/dev/null || true
  cmp -s got new || problem+=" the list changed"
  [ "$(mshowfat -i disk.img ::/EXECAUTO.YQB)" = "$chain" ] || problem+=" the list's chain changed"
  fsck.vfat -n disk.img >fsck.log 2>&1 || true
  ! grep -q -i 'free cluster' fsck.log || problem+=" a name starts at a free cluster: $(cat fsck.log)"
  if [ -n "$problem" ]; then
    echo "FAIL: the run of the $by program:$problem" >&2
    failures=$((failures + 1))
  else
    echo "the run of the $by program leaves the list under two names whole"
  fi
done
((failures == 0))
