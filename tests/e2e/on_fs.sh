#!/usr/bin/env bash
# on_fs.sh FS COMMAND...: runs COMMAND with E2E_DIR naming a folder on a
# fresh file system FS, one of ext4, xfs, btrfs, tmpfs, fat (fusefat), exfat
# (exfat-fuse on a loop device) or ntfs (ntfs-3g), made in an image file and
# mounted with the options a user gets by default. The image has 1 GiB, or
# the size ON_FS_SIZE says (as truncate takes it, or "least" for the least
# that mkfs makes). run_case.sh makes its case's folder there.
#
# All of it happens in a mount and PID namespace of its own, with the image on
# a tmpfs of that namespace, mounted on the folder that ON_FS_BASE names (each
# namespace has its own mount there) or else on a temporary folder; TMPDIR
# names a folder on that tmpfs too. COMMAND may take ON_FS_TIMEOUT seconds
# (100). When it ends the file system is unmounted; and however the namespace
# ends, the kernel ends the FUSE daemon, the mounts go with it, and the image
# and the command's temporary files with the tmpfs.
set -u
fs=$1
shift

# A skip, for CTest, is status 77 and a line that says why.
skip() {
  echo "SKIP: $*"
  exit 77
}

if [ "${ON_FS_INSIDE-}" != 1 ] || [ $$ != 1 ]; then
  case $fs in
  ext4 | xfs | btrfs | tmpfs | fat | exfat | ntfs) ;;
  *) echo "on_fs.sh: no file system called '$fs'" >&2 && exit 2 ;;
  esac
  [ "$(id -u)" = 0 ] || skip "making and mounting a $fs file system needs root"
  if ! err=$(unshare --mount --propagation private true 2>&1); then
    skip "cannot make a private mount namespace to mount a $fs file system in" \
      "($err); run the tests as root, where / is a mount point (in a chroot," \
      "bind-mount the chroot's folder onto itself before entering it)"
  fi
  # The command's shell is the namespace's first process: when it ends, or
  # unshare is killed, the kernel ends every process left in the namespace.
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    env ON_FS_INSIDE=1 bash "$0" "$fs" "$@"
fi

tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null ||
      skip "a $fs file system needs $tool, which is not installed (see .ci/run)"
  done
}
case $fs in
fat | exfat | ntfs) [ -c /dev/fuse ] || skip "a $fs file system needs FUSE, and there is no /dev/fuse" ;;
esac
case $fs in
ext4) tools mkfs.ext4 ;;
xfs) tools mkfs.xfs ;;
btrfs) tools mkfs.btrfs ;;
fat) tools mkfs.vfat fusefat ;;
exfat) tools mkfs.exfat mount.exfat-fuse ;;
ntfs) tools mkntfs ntfs-3g ;;
esac

if [ -n "${ON_FS_BASE-}" ]; then
  base=$ON_FS_BASE
else
  base=$(mktemp -d) || exit 1
  made_base=yes
fi

# The file system is unmounted while its FUSE daemon can still answer: one
# that the kernel ends with the namespace cannot, and the unmount of a FUSE
# file system on a block device (exfat-fuse) would then wait for it for ever.
# A daemon that does not answer in ten seconds has its connection aborted.
unmount() {
  cd / || return
  if [ -n "${connection-}" ]; then
    umount "$base/mnt" 2>/dev/null &
    local i
    for i in $(seq 100); do
      kill -0 $! 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 $! 2>/dev/null; then
      echo "on_fs.sh: the $fs daemon does not answer; aborting its connection" >&2
      echo 1 >"/sys/fs/fuse/connections/$connection/abort"
    fi
    wait $!
  fi
  umount -R -l "$base"
  [ -z "${made_base-}" ] || rmdir "$base"
}
trap unmount EXIT
trap 'exit 143' TERM HUP INT
mount -t tmpfs -o size=2g,mode=755 tmpfs "$base" || exit 1
mkdir "$base/mnt" "$base/tmp" || exit 1
image=$base/image
failed() {
  echo "on_fs.sh: could not make and mount a $fs file system: $(cat "$base/log")" >&2
  exit 1
}
size=${ON_FS_SIZE:-1G}
if [ "$size" = least ]; then
  case $fs in
  xfs) size=300M ;;
  btrfs) size=128M ;;
  *) size=8M ;;
  esac
fi
{
  case $fs in
  tmpfs) ;;
  *) truncate -s "$size" "$image" ;;
  esac
  case $fs in
  ext4) mkfs.ext4 -q "$image" && mount -o loop "$image" "$base/mnt" ;;
  xfs) mkfs.xfs -q "$image" && mount -o loop "$image" "$base/mnt" ;;
  btrfs) mkfs.btrfs -q "$image" && mount -o loop "$image" "$base/mnt" ;;
  tmpfs) mount -t tmpfs -o "size=$size" tmpfs "$base/mnt" ;;
  fat) mkfs.vfat "$image" && fusefat -o rw+ "$image" "$base/mnt" ;;
  exfat) mkfs.exfat "$image" && mount -t exfat-fuse -o loop "$image" "$base/mnt" ;;
  ntfs) mkntfs -q -F -f "$image" && ntfs-3g "$image" "$base/mnt" ;;
  esac
} >"$base/log" 2>&1 || failed
case $fs in
fat | exfat | ntfs)
  # The connection is named after the device number of the file system, as
  # the kernel writes it.
  connections=/sys/fs/fuse/connections
  [ -n "$(ls -A "$connections")" ] || mount -t fusectl fusectl "$connections" || exit 1
  connection=$(($(stat -c %Hd "$base/mnt") << 20 | $(stat -c %Ld "$base/mnt")))
  [ -d "$connections/$connection" ] || connection=
  ;;
esac

# The command's temporary files go on the namespace's tmpfs too. It has a time
# limit of its own, below CTest's, so that the unmount above still happens
# when it hangs.
unset ON_FS_INSIDE
limit=${ON_FS_TIMEOUT:-100}
TMPDIR=$base/tmp E2E_DIR=$base/mnt E2E_FS=$fs timeout -k 10 "$limit" "$@"
status=$?
case $status in 124 | 137) echo "on_fs.sh: the command took more than $limit s and was ended" >&2 ;; esac
exit "$status"
