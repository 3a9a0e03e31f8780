# The DOS attributes of the list, a full disk and a damaged one, on a FAT disk.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The new list is written over the old one in place, so it keeps the old
# list's hidden and system attributes, and no work file is left.
case_hidden_and_system_kept() {
  printf 'EDIT\r\n' >execauto.yqb
  attributes hs execauto.yqb
  dos_run 0 "$added"
  want execauto.yqb "$entry"'EDIT\r\n'
  want_attributes hs execauto.yqb
}

# A full disk: the new list does not fit beside the old one, with no free
# cluster, one, a few, and 16 KiB. The run asks DOS for the free space before
# each write, so DOS is never given a write it has no cluster for (DOSBox
# writes such a write over the root directory): the list is left as it was,
# no work file stays behind, and fsck.vfat finds the disk sound.
case_full_disk() {
  local free
  head -c 40000 /dev/zero | tr '\0' x >execauto.yqb
  for free in 0 2048 6144 16384; do
    disk_free "$free"
    dos_run 1 "$cant_write"
    want_as_it_is execauto.yqb
  done
}

# A list whose FAT chain ends after its first cluster while its directory
# entry gives it three (a damaged disk): DOS reads no more than the first
# cluster, which is not the end of the list but a read error. Nothing
# changes; what the disk still gives of the list is its first cluster.
case_chain_cut_short() {
  local i
  for i in $(seq 0 499); do printf 'LINE %05d\r\n' "$i"; done >execauto.yqb
  cut_chain execauto.yqb
  dos_run 1 "$cant_read"
  want_as_it_is execauto.yqb <(head -c 2048 execauto.yqb)
  want "$work"
}
