#!/bin/bash
# basic.sh FS - the basic behaviours of the program on the guest kernel's own
# driver for FS: a list present and absent, one that mentions QUORVANT in any
# case, a read-only one, one named in another case, a stale work file.
source "$(dirname "$0")/lib.sh"
fs=$1
series=$(series_of "$fs")
vm_guest "$series"
make_image "$fs" "$VM_SCRATCH/disk.img"
vm_boot "$VM_SCRATCH/console" "$series" "basic,$fs" \
  "file=$VM_SCRATCH/disk.img,format=raw,cache=none"
grep '^vm:' "$VM_SCRATCH/console"
grep -q "^vm: basic $fs failures 0" "$VM_SCRATCH/console" && ! grep -q '^vm: FAIL' "$VM_SCRATCH/console"
