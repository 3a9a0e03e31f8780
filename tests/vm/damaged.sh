#!/bin/bash
# damaged.sh - a FAT volume that a power cut left damaged: the list's cluster
# is marked free in both FATs, as a cut can leave a file's clusters. The
# kernel's vfat driver finds the broken chain when the run reads the list
# and sets the volume read-only. The run cannot mend the volume and must not
# answer success; after fsck.fat -a the next run must put the list right.
source "$(dirname "$0")/lib.sh"
series=${VM_SERIES:-6.1}
vm_guest "$series"
disk=$VM_SCRATCH/disk.img
truncate -s 64M "$disk"
mkfs.vfat -F 16 "$disk" >/dev/null
mcopy -i "$disk" "$VM_SCRATCH/top/vm/lists/plain.old" ::execauto.yqb
cluster=$(mshowfat -i "$disk" ::execauto.yqb | sed -n 's/.*<\([0-9]*\)>.*/\1/p')
[ "$cluster" -ge 2 ] || { echo "the list has no cluster of its own: $cluster" >&2; exit 1; }
field() { od -An -tu"$2" -j"$1" -N"$2" "$disk" | tr -d ' '; }
sector=$(field 11 2) reserved=$(field 14 2) fats=$(field 16 1) fat_sectors=$(field 22 2)
for ((i = 0; i < fats; i++)); do
  printf '\0\0' | dd of="$disk" bs=1 seek=$(((reserved + i * fat_sectors) * sector + 2 * cluster)) \
    conv=notrunc status=none
done
vm_boot "$VM_SCRATCH/console" "$series" damaged,vfat "file=$disk,format=raw,cache=none"
grep '^vm:' "$VM_SCRATCH/console"
grep -q '^vm: damaged failures 0' "$VM_SCRATCH/console" && ! grep -q '^vm: FAIL' "$VM_SCRATCH/console"
