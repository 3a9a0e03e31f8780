# What a reset of the DOS program in the middle of a replacement leaves on a
# disk that this program then finds, as on a FAT stick moved between
# machines: the empty marker $temp$.new with the whole new list in the work
# file and the list part way written over, or, from earlier versions, the
# old list moved aside to $temp$.old. The work file may hold the only whole
# text, so no program renews it: each is left exactly as it is, and a work
# file that this run made goes again; a list that has the entry already is
# found to have it, as always. The DOS program puts these states right
# itself (tests/dos/reset_test.sh).

# left_as_it_is MESSAGE NAME...: the run ends with status 1 and MESSAGE, and
# the folder holds exactly the files NAME, each byte for byte as it was.
left_as_it_is() {
  local name message=$1
  shift
  run
  expect 1 "$message"
  # An empty work file, the lock that a run that finds the entry leaves, is
  # no change.
  if [ ! -e "$out/before/$work" ] && [ -f "$work" ] && [ ! -s "$work" ]; then rm "$work"; fi
  expect_files "$@"
  for name; do
    cmp -s "$out/before/$name" "$name" || fail "$name has changed"
  done
}

# before: keeps the folder as it is for left_as_it_is.
before() {
  rm -rf "$out/before" && mkdir "$out/before" && cp -a . "$out/before/"
}

case_dos_reset_states_left_alone() {
  local state message
  for state in marker_with_new_list marker_alone backup_with_new_list backup_alone backup_with_list; do
    context=$state
    rm -f ./* ./'$temp$'.*
    message=$cant_open
    case $state in
    marker_with_new_list)
      : >'$temp$.new'
      printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
      printf "$entry"'ED' >execauto.yqb
      ;;
    marker_alone)
      # The work file removed by a start-up that deletes *.$$$, before the
      # list was written over (a list part way written over has the entry
      # already, and the run answers that it is there, changing nothing).
      : >'$temp$.new'
      printf 'EDIT\r\n' >execauto.yqb
      ;;
    backup_with_new_list)
      printf 'EDIT\r\n' >'$temp$.old'
      printf "$entry"'EDIT\r\n' >"$work"
      ;;
    backup_alone) printf 'EDIT\r\n' >'$temp$.old' ;;
    backup_with_list)
      printf 'EDIT\r\n' >'$temp$.old'
      printf "$entry"'EDIT\r\n' >execauto.yqb
      message=$already
      ;;
    esac
    before
    # shellcheck disable=SC2046 # the names have no blanks
    left_as_it_is "$message" $(ls -A)
  done
}
