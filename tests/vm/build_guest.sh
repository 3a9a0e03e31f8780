#!/bin/bash
# build_guest.sh CACHE SERIES - makes CACHE/SERIES/vmlinux and
# CACHE/SERIES/base.cpio for a guest of Debian's kernel SERIES (6.1 or 6.12),
# from the packages of the machine's Debian archive alone. What is made stays
# in CACHE, so that later runs reuse it; a lock keeps parallel tests from
# building it twice.
set -euo pipefail
cache=$1 series=$2
here=$(cd "$(dirname "$0")" && pwd)
case $series in
  6.1) meta=linux-image-amd64 ;;
  6.12) meta=linux-image-6.12-amd64 ;;
  *) echo "unknown kernel series $series" >&2; exit 2 ;;
esac
out=$cache/$series
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
[ -s "$out/vmlinux" ] && [ -s "$out/base.cpio" ] && exit 0

# The metapackage names the newest kernel package of the series.
pkg=$(apt-cache depends "$meta" | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
[ -n "$pkg" ] || { echo "no kernel package behind $meta: is the archive configured?" >&2; exit 1; }
cd "$out" || exit 1
if ! ls "$pkg"_*.deb >/dev/null 2>&1; then
  apt-get download "$pkg" 2>&1 | grep -v 'Download is performed unsandboxed' >&2 || true
  ls "$pkg"_*.deb >/dev/null 2>&1 || { echo "apt-get download $pkg failed" >&2; exit 1; }
fi
rm -rf pkg && mkdir pkg
dpkg-deb -x "$pkg"_*.deb pkg
kver=${pkg#linux-image-}

# The packaged vmlinuz is a boot stub around a compressed vmlinux. The
# payload is found by its compressor's magic; the ELF inside carries the PVH
# note that lets QEMU start it directly.
vmlinuz=pkg/boot/vmlinuz-$kver
rm -f vmlinux.tmp
for try in 'xz:\xfd\x37\x7a\x58\x5a\x00' 'zstd:\x28\xb5\x2f\xfd' 'gzip:\x1f\x8b\x08'; do
  tool=${try%%:*} magic=${try#*:}
  for off in $(LC_ALL=C grep -obUaP "$magic" "$vmlinuz" | cut -d: -f1); do
    tail -c +$((off + 1)) "$vmlinuz" | "$tool" -dc >vmlinux.tmp 2>/dev/null || true
    [ "$(head -c 4 vmlinux.tmp | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && break 2
  done
done
[ -s vmlinux.tmp ] && [ "$(head -c 4 vmlinux.tmp | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
  { echo "no vmlinux found inside $vmlinuz" >&2; exit 1; }

# The initramfs: busybox, the drivers with what they depend on, and the
# repair tools with their libraries.
root=$out/root
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,mnt,tmp,lib/modules,vm}
cp "$(readlink -f /bin/busybox)" "$root/bin/busybox"
moddir=pkg/lib/modules/$kver
# The package leaves modules.dep to the depmod of its installation.
depmod -b "$PWD/pkg" "$kver"
wanted="virtio_pci virtio_blk crc32c_generic crc32c_intel libcrc32c vfat nls_cp437 nls_ascii
  nls_utf8 exfat ntfs3 ext4 xfs btrfs xxhash_generic blake2b_generic sha256_generic"
declare -A seen=()
order=()
add_module() { # adds a module after what it depends on
  local path
  path=$(awk -F: -v m="$1" '{ n = $1; sub(".*/", "", n); sub("\\.ko.*", "", n); gsub("-", "_", n)
    if (n == m) { print $1; exit } }' "$moddir/modules.dep")
  if [ -z "$path" ]; then
    grep -qE "/$1.ko|/${1//_/-}.ko" "$moddir/modules.builtin" 2>/dev/null && return 0
    return 0 # absent from this kernel: the cases that need it say so
  fi
  [ -n "${seen[$path]:-}" ] && return 0
  seen[$path]=1
  local dep
  for dep in $(awk -F: -v p="$path" '$1 == p { print $2 }' "$moddir/modules.dep"); do
    dep=${dep##*/}; dep=${dep%%.ko*}; add_module "${dep//-/_}"
  done
  order+=("$path")
}
for m in $wanted; do add_module "$m"; done
: >"$root/modules.order"
for path in "${order[@]}"; do
  name=${path##*/}; name=${name%%.ko*}.ko
  case $path in
    *.xz) xz -dc "$moddir/$path" >"$root/lib/modules/$name" ;;
    *.zst) zstd -qdc "$moddir/$path" >"$root/lib/modules/$name" ;;
    *) cp "$moddir/$path" "$root/lib/modules/$name" ;;
  esac
  echo "$name" >>"$root/modules.order"
done
for tool in fsck.fat fsck.exfat ntfsfix e2fsck xfs_repair btrfs; do
  bash "$here/copy_program.sh" "$(command -v "$tool")" "$root"
done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >base.cpio.tmp
mv vmlinux.tmp vmlinux
mv base.cpio.tmp base.cpio
rm -rf pkg "$root"
