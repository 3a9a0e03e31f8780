# The DOS attributes of the list, a full disk and a damaged one, on a FAT disk.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The new list is to keep the old list's hidden and system attributes; the
# DOS of DOSBox says it sets them and does not, so the list is not replaced,
# and no work file is left.
case_hidden_and_system_not_taken() {
  printf 'EDIT\r\n' >execauto.yqb
  attributes hs execauto.yqb
  dos_run 1 "$cant_replace"
  want_as_it_is execauto.yqb
  want_attributes hs execauto.yqb
}

# A full disk: the new list does not fit beside the old one. The list is
# left as it was, and so is the disk: no work file stays behind.
case_full_disk() {
  head -c 40000 /dev/zero | tr '\0' x >execauto.yqb
  disk_free 16384
  dos_run 1 "$cant_write"
  want_as_it_is execauto.yqb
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
