# What a reset (a power cut, Ctrl-Alt-Del) leaves at each moment of a run on
# DOS, made in the folder as the reset would leave it, and what the next run
# makes of it: the list's text is never lost. A run commits the new list to
# the work file, makes the empty marker $temp$.new, writes the work file over
# the list, and removes the marker and the work file; sweep.sh cuts real runs
# at every write. The states of earlier versions, which moved the old list
# aside to $temp$.old and renamed the work file to the list's name, are put
# right only when the new list is the entry and the copy of $temp$.old, byte
# for byte; anything else is left exactly as it is.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

marker='$temp$.new'

# The marker and the whole new list in the work file: the list, cut part way
# through being written over, removed by the user, or not yet begun, is
# made again from the work file, and the run finds the entry there. Made
# anew, the list keeps its hidden and system attributes.
case_reset_while_list_written_over() {
  local list
  for list in 'EDIT\r\n' 'QUORVANT\r\nNOT\r\n' ''; do
    : >"$marker"
    printf "$entry"'EDIT\r\n' >"$work"
    [ -z "$list" ] || printf "$list" >execauto.yqb
    dos_run 1 "$already"
    want execauto.yqb "$entry"'EDIT\r\n'
    want "$work"
    rm -f execauto.yqb "$work"
  done
  : >"$marker"
  printf "$entry"'EDIT\r\n' >"$work"
  printf 'EDIT\r\n' >execauto.yqb
  attributes hs execauto.yqb
  dos_run 1 "$already"
  want execauto.yqb "$entry"'EDIT\r\n'
  want "$work"
  want_attributes hs execauto.yqb
}

# The marker removed by hand while the list was part way written over: the
# list starts with the entry and the work file holds other bytes, the whole
# new list. It is not renewed, and nothing changes. A work file that holds
# just what the list holds (the reset came after the marker went, or one file
# under two names, which a rename of earlier versions cut in two leaves) is
# kept too: its removal could free the list's clusters.
case_marker_removed_while_list_written_over() {
  printf "$entry"'EDIT\r\n' >"$work"
  printf "$entry"'ED' >execauto.yqb
  dos_run 1 "$cant_open"
  want "$work" "$entry"'EDIT\r\n'
  want execauto.yqb "$entry"'ED'
  printf "$entry"'EDIT\r\n' >execauto.yqb
  dos_run 1 "$already"
  want "$work" "$entry"'EDIT\r\n'
  want execauto.yqb "$entry"'EDIT\r\n'
}

# The marker without the new list (the work file removed or emptied after
# the reset, by a start-up that deletes *.$$$ or by hand), or a work file
# that is no new list: the list may be cut part way and nothing holds its
# whole text, so nothing changes. A marker that is a directory is no marker.
case_marker_without_new_list_left_alone() {
  local new
  for new in - '' 'NOT A LIST\r\n'; do
    : >"$marker"
    printf 'QUORVANT\r\nNO' >execauto.yqb
    [ "$new" = - ] || printf "$new" >"$work"
    dos_run 1 "$cant_replace"
    want "$marker"
    want execauto.yqb 'QUORVANT\r\nNO'
    [ "$new" = - ] || want "$work" "$new"
    rm -f "$marker" "$work" execauto.yqb
  done
  mkdir "$marker"
  printf "$entry" >"$work"
  dos_run 1 "$cant_replace"
  want_directory "$marker"
  want "$work" "$entry"
}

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
  dos_run 1 "$cant_replace"
  want "$backup" 'EDIT\r\n'
  want "$work" "$entry"'EDIT\r\n'
  want execauto.yqb 'OTHER\r\n'
}

# The old list aside and the list alike in size and date and time stamp, as
# one file under two names, which a rename that a reset cut in two leaves on
# a DOS that renames by making an entry and then removing the old one: to
# remove either name would free the other's text, so both stay, and the run
# removes the work file it made.
case_rename_cut_in_two_left_alone() {
  printf 'EDIT\r\n' >execauto.yqb
  cp -p execauto.yqb "$backup"
  dos_run 1 "$cant_replace"
  want execauto.yqb 'EDIT\r\n'
  want "$backup" 'EDIT\r\n'
}

# A new list is taken for the one made of the old list aside only when it
# is exactly the entry and the old list's text copied the DOS way (CR
# dropped, LF written as CR LF, the text ended by a Ctrl-Z), here over many
# times the little that the check reads at a time: it gets the list's name
# from the work file, and under the list's name it is kept.
case_new_list_made_of_old_list_taken() {
  local i
  for i in $(seq 300); do printf 'LINE %03d\n\rX\r\r\n\0\377' "$i"; done >"$out/old"
  printf '\32QUORVANT\r\n' >>"$out/old"
  { printf "$entry" && for i in $(seq 300); do printf 'LINE %03d\r\nX\r\n\0\377' "$i"; done; } >"$out/new"
  cp "$out/old" "$backup"
  cp "$out/new" "$work"
  dos_run 1 "$already"
  want_as_it_is execauto.yqb "$out/new"
  want "$work"
  mv "$work" execauto.yqb
  dos_run 1 "$already"
  want_as_it_is execauto.yqb
  want "$work"
}

# The old list aside beside a list that is not the new list made of it: a
# list written after a reset and the boot's removal of the work file, an
# empty one, one edited since, one cut short, or a file of the user's under
# the backup's name. The run cannot tell which is the list, and changes
# nothing.
case_list_not_made_of_old_list_left_alone() {
  local old=(EDIT EDIT EDIT EDIT EDIT 'MY NOTES')
  local list=('C:\\TOOLS\\X.EXE\r\n' '' "$entry"'EDIT\r\nMORE\r\n' "$entry"'EDIT\r'
    "$entry"'EDIT' 'EDIT\r\n')
  local k
  for k in "${!old[@]}"; do
    printf "${old[k]}"'\r\n' >"$backup"
    printf "${list[k]}" >execauto.yqb
    dos_run 1 "$cant_replace"
    want "$backup" "${old[k]}"'\r\n'
    want execauto.yqb "${list[k]}"
  done
}

# The old list aside and no list, with a work file that is not the new list
# made of it (cut short, longer, another text): it is not put in place, and
# the old list is not removed.
case_work_file_not_made_of_old_list_left_alone() {
  local new
  for new in "$entry"'OL' "$entry"'OLD TEXT\r\nMORE\r\n' 'QUORVANT\r\nOTHER\r\n'; do
    printf 'OLD TEXT\r\n' >"$backup"
    printf "$new" >"$work"
    dos_run 1 "$cant_replace"
    want "$backup" 'OLD TEXT\r\n'
    want "$work" "$new"
  done
}

# A directory under the backup's name is not an old list: alone, beside a
# work file that looks like a new list, or beside a list, it is neither
# renamed nor removed, and nothing changes.
case_directory_as_backup_left_alone() {
  mkdir "$backup"
  printf 'NOTES\r\n' >"$backup/notes.txt"
  dos_run 1 "$cant_replace"
  want_directory "$backup"
  want "$backup/notes.txt" 'NOTES\r\n'
  printf "$entry"'EDIT\r\n' >"$work"
  dos_run 1 "$cant_replace"
  want_directory "$backup"
  want "$backup/notes.txt" 'NOTES\r\n'
  want "$work" "$entry"'EDIT\r\n'
  rm "$work"
  printf 'EDIT\r\n' >execauto.yqb
  dos_run 1 "$cant_replace"
  want_directory "$backup"
  want "$backup/notes.txt" 'NOTES\r\n'
  want execauto.yqb 'EDIT\r\n'
}
