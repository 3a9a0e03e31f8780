# What a reset (a power cut, Ctrl-Alt-Del) leaves at each moment of a run on
# DOS, made in the folder as the reset would leave it, and what the next run
# makes of it: the list's text is never lost, and the names are put right.
# A run moves the old list aside to $temp$.old, renames the work file to the
# list's name and removes $temp$.old, each step on the disk before the next.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Before the old list is moved aside, the work file holds part or all of a
# new list, with a list or without: the next run makes a fresh one.
case_reset_before_list_moved_aside() {
  printf 'EDIT\r\n' >execauto.yqb
  printf "$entry"'ED' >"$work"
  dos_run 0 "$added"
  want execauto.yqb "$entry"'EDIT\r\n'
  rm execauto.yqb
  printf "$entry" >"$work"
  dos_run 0 "$added"
  want execauto.yqb "$entry"
}

# Between the two renames: the new list, whole in the work file, takes the
# list's name and the old list goes.
case_reset_between_renames() {
  printf 'EDIT\r\n' >"$backup"
  printf "$entry"'EDIT\r\n' >"$work"
  dos_run 1 "$already"
  want execauto.yqb "$entry"'EDIT\r\n'
  want "$work"
}

# After the renames: the new list has its name, and the old list goes; so it
# does when a second reset came after the next run made its work file.
case_reset_after_renames() {
  printf 'EDIT\r\n' >"$backup"
  printf "$entry"'EDIT\r\n' >execauto.yqb
  dos_run 1 "$already"
  want execauto.yqb "$entry"'EDIT\r\n'
  want "$work"
  : >"$work"
  dos_run 1 "$already"
  want execauto.yqb "$entry"'EDIT\r\n'
  want "$work"
}

# The old list aside with no new list beside it, where a second reset came
# after the next run made its work file, or where the work file was removed:
# the old list gets its name back, and the run goes on with it.
case_old_list_aside_alone() {
  printf 'EDIT\r\n' >"$backup"
  : >"$work"
  dos_run 0 "$added"
  want execauto.yqb "$entry"'EDIT\r\n'
  rm "$work"
  dos_run 0 "$added"
  want execauto.yqb "$entry"'EDIT\r\n'
}

# The old list aside, a new list in the work file and a list under its name
# as well (made after a reset, or a rename that the reset cut in two): the
# run cannot tell which to keep, and leaves all three as they are.
case_unclear_names_left_alone() {
  printf 'EDIT\r\n' >"$backup"
  printf "$entry"'EDIT\r\n' >"$work"
  printf 'OTHER\r\n' >execauto.yqb
  dos_run 1 "$cant_open"
  want "$backup" 'EDIT\r\n'
  want "$work" "$entry"'EDIT\r\n'
  want execauto.yqb 'OTHER\r\n'
}

# The old list aside and the list alike in size and date and time stamp, as
# one file under two names, which a rename that a reset cut in two leaves on
# a DOS that renames by making an entry and then removing the old one: to
# remove either name would free the other's text, so both stay.
case_rename_cut_in_two_left_alone() {
  printf 'EDIT\r\n' >execauto.yqb
  cp -p execauto.yqb "$backup"
  dos_run 1 "$cant_open"
  want execauto.yqb 'EDIT\r\n'
  want "$backup" 'EDIT\r\n'
  want "$work"
}
