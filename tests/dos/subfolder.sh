#!/usr/bin/env bash
# subfolder.sh COM: the list in a folder other than the root, whose cluster
# of entries is full, on a disk with just the clusters that the work file and
# the list's growth take. The marker's entry then takes a cluster of the disk
# for the folder, which leaves none for the growth: the run must refuse
# before it writes the list, and the run after it too, each leaving the list
# as it was and the disk sound.
set -euo pipefail
com=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
dos_scratch "$com"
# FAT12 with clusters of 2 KiB: 64 entries to a cluster of the folder, which
# holds . and .., 60 files and the list.
mkfs.vfat -C -s 4 disk.img 2048 >/dev/null
mmd -i disk.img ::/SUB
: >empty
for i in $(seq 60); do mcopy -i disk.img empty "::/SUB/F$i.TXT"; done
for i in $(seq 60); do printf 'LINE %03d of the list, long enough\r\n' "$i"; done | head -c 2040 >old
mcopy -i disk.img old ::/SUB/EXECAUTO.YQB # one cluster; the new list takes two
free=$(mdir -i disk.img ::/ | sed -n 's/ bytes free//p' | tr -dc 0-9)
head -c $((free - 3 * 2048)) /dev/zero >other && mcopy -i disk.img other ::/OTHER.DAT
failures=0
for run in 1 2; do
  dos_disk_run "$scratch" SUB
  problem=""
  [ "$status" = 1 ] && [ "$said" = "$cant_replace" ] || problem+=" the run said '$said' ($status)"
  rm -f got
  mcopy -n -i disk.img ::/SUB/EXECAUTO.YQB got 2>/dev/null || true
  cmp -s got old || problem+=" the list is not as it was"
  fsck.vfat -n disk.img >fsck.log 2>&1 || problem+=" fsck.vfat: $(grep -v '^fsck' fsck.log | head -3)"
  if [ -n "$problem" ]; then
    echo "FAIL: run $run:$problem" >&2
    failures=$((failures + 1))
  else
    echo "run $run refused, the list as it was"
  fi
done
((failures == 0))
