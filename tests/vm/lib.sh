# shellcheck shell=bash
# lib.sh - the host's side of the VM tier: the guest, the disks and the boots.
# Sourced by the tier's tests. The environment gives:
#   VM_PROGRAM  the add-quorvant to run in the guests;
#   VM_CACHE    where the kernels and the guests' base images are kept;
#   VM_SCRATCH  a folder of this test's own, made afresh.
set -euo pipefail
vm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${VM_PROGRAM:?}" "${VM_CACHE:?}" "${VM_SCRATCH:?}"
rm -rf "$VM_SCRATCH" && mkdir -p "$VM_SCRATCH"

# The kernel whose driver is tried for each file system: Debian 12's own
# kernel, and for ntfs3, which it does not build, its newer 6.12; VM_SERIES
# names another.
series_of() {
  [ -z "${VM_SERIES:-}" ] || { echo "$VM_SERIES"; return; }
  case $1 in
    ntfs3) echo 6.12 ;;
    *) echo 6.1 ;;
  esac
}

# DOS text of about BYTES bytes, its lines numbered.
dos_text() {
  awk -v n="$1" 'BEGIN { for (i = 0; t < n; i++) { l = sprintf("SET LINE%08d=C:\\TOOLS\\BIN\r\n", i); printf "%s", l; t += length(l) } printf "\032" }'
}

# The program's answer on this machine, for the text it must make of a list.
new_text() { # OLD NEW: NEW is what a run makes of OLD (none: of no list)
  local d
  d=$(mktemp -d "$VM_SCRATCH/host.XXXXXX")
  [ "$1" = none ] || cp "$1" "$d/execauto.yqb"
  (cd "$d" && "$VM_PROGRAM" >/dev/null) || { echo "the program failed on the host" >&2; exit 1; }
  cp "$d/execauto.yqb" "$2"
  rm -rf "$d"
}

# Makes $VM_SCRATCH/initrd-SERIES.cpio: the cached base of the kernel series
# with this test's program, guest scripts and lists on top. An initramfs may
# be several cpio archives one after the other.
vm_guest() { # SERIES
  bash "$vm_here/build_guest.sh" "$VM_CACHE" "$1" >&2
  local top=$VM_SCRATCH/top
  if [ ! -d "$top" ]; then
    mkdir -p "$top/vm/lists"
    cp "$vm_here/init" "$top/init" && chmod 755 "$top/init"
    cp "$vm_here/guest.sh" "$top/vm/guest.sh"
    bash "$vm_here/copy_program.sh" "$VM_PROGRAM" "$top"
    mv "$top/bin/$(basename "$VM_PROGRAM")" "$top/bin/add-quorvant" 2>/dev/null || true
    local l=$top/vm/lists
    dos_text 300 >"$l/plain.old"
    dos_text 1024 >"$l/small.old"
    dos_text $((8 << 20)) >"$l/large.old"
    for n in plain small large; do new_text "$l/$n.old" "$l/$n.new"; done
    new_text none "$l/entry.new"
    (cd "$top" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$VM_SCRATCH/top.cpio"
  fi
  cat "$VM_CACHE/$1/base.cpio" "$VM_SCRATCH/top.cpio" >"$VM_SCRATCH/initrd-$1.cpio"
}

hash_file() { sha256sum <"$1" | cut -d' ' -f1; }

# A fresh file system in the image FILE.
make_image() { # FS FILE
  rm -f "$2"
  case $1 in
    xfs) truncate -s 320M "$2" ;;
    btrfs) truncate -s 128M "$2" ;;
    *) truncate -s 64M "$2" ;;
  esac
  case $1 in
    vfat) mkfs.vfat "$2" ;;
    exfat) mkfs.exfat "$2" ;;
    ntfs3) mkfs.ntfs -q -F -f "$2" 2>/dev/null ;; # it warns of no partition table
    ext4) mkfs.ext4 -q -F "$2" ;;
    xfs) mkfs.xfs -q -f "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" ;;
  esac >/dev/null
}

# Sets qemu_command to the QEMU command line of a guest of SERIES doing STEP
# with the disks given (-drive options). One CPU of the pc machine, software
# emulation, and the uncompressed kernel booted straight through its PVH
# entry.
vm_qemu() { # SERIES STEP DRIVE...
  local series=$1 step=$2
  shift 2
  qemu_command=(qemu-system-x86_64 -machine pc -accel tcg -cpu max -smp 1 -m 512
    -display none -monitor none -serial stdio -no-reboot -nodefaults
    -kernel "$VM_CACHE/$series/vmlinux" -initrd "$VM_SCRATCH/initrd-$series.cpio"
    -append "console=ttyS0 acpi=off quiet panic=-1 vm=$step")
  local d
  for d in "$@"; do qemu_command+=(-drive "$d,if=virtio"); done
}

# Boots a guest that runs to its end; its console goes to LOG.
vm_boot() { # LOG SERIES STEP DRIVE...
  local log=$1
  shift
  vm_qemu "$@"
  timeout 300 "${qemu_command[@]}" >"$log" 2>&1 </dev/null ||
    { cat "$log" >&2; echo "the guest did not end by itself" >&2; return 1; }
  grep -q '^vm: end' "$log" || { cat "$log" >&2; echo "the guest did not reach its end" >&2; return 1; }
}
