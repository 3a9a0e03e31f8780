#!/bin/bash
# build_shares.sh CACHE - makes CACHE/6.1/shares.cpio, what a guest of the
# 6.1 kernel needs on top of its base image (build_guest.sh) to be a client
# of network shares: the network card, the kernel's NFS and CIFS clients with
# what they depend on and the ciphers SMB3 asks for, and the machine's own
# mount.nfs, rpcbind and rpc.statd (the NFSv3 locks need both), flock and
# strace with their libraries. Kept in CACHE like the base.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/build_guest.sh" "$cache" 6.1
out=$cache/6.1
exec 9>"$out/.shares.lock"
flock 9
[ -s "$out/shares.cpio" ] && exit 0
cd "$out" || exit 1
rm -rf shares.pkg shares.root && mkdir -p shares.pkg shares.root/lib/modules/shares
dpkg-deb -x linux-image-*.deb shares.pkg
kver=$(ls shares.pkg/lib/modules)
depmod -b "$PWD/shares.pkg" "$kver"
root=$PWD/shares.root
: >"$root/shares.order"
for m in virtio_net sunrpc lockd nfsv3 nfsv4 cifs cmac ccm gcm ctr ghash_generic sha512_generic; do
  modprobe -S "$kver" -d "$PWD/shares.pkg" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r path; do
  name=${path##*/}; name=${name%%.ko*}.ko
  case $path in
    *.xz) xz -dc "$path" ;;
    *.zst) zstd -qdc "$path" ;;
    *) cat "$path" ;;
  esac >"$root/lib/modules/shares/$name"
  echo "$name" >>"$root/shares.order"
done
for tool in mount.nfs rpcbind rpc.statd sm-notify flock strace; do
  bash "$here/copy_program.sh" "$(command -v "$tool")" "$root"
done
# The RPC library finds its transports in netconfig; statd keeps its state
# where nothing else is.
mkdir -p "$root/etc" "$root/var/lib/nfs/sm" "$root/var/lib/nfs/sm.bak" "$root/run"
cp /etc/netconfig /etc/services /etc/protocols "$root/etc/"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >shares.cpio.tmp
mv shares.cpio.tmp shares.cpio
rm -rf shares.pkg shares.root
