# The DOS attributes of the list, and a full disk, on a FAT disk.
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
