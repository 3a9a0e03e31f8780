# What a reset of the DOS program in the middle of a replacement leaves on a
# disk that this program then finds, as on a FAT stick moved between
# machines: the empty marker $temp$.new with the whole new list in the work
# file and the list part way written over, or, from earlier versions, the
# old list moved aside to $temp$.old. Every program puts these states right
# the same way, or, where the new list cannot be told whole, changes
# nothing: the work file may hold the only whole text.

# state NAME: makes the folder hold what a reset left in state NAME.
state() {
  rm -rf ./* ./'$temp$'.*
  context=$1
  case $1 in
  marker_list_part_way)
    : >'$temp$.new'
    printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
    printf "$entry"'ED' >execauto.yqb
    ;;
  marker_list_old)
    : >'$temp$.new'
    printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
    printf 'EDIT\r\nMORE\r\n' >execauto.yqb
    ;;
  marker_no_list)
    : >'$temp$.new'
    printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
    ;;
  backup_with_new_list)
    # The old list in Unix text: the new list holds its DOS copy.
    printf 'EDIT\nMORE\n\032junk' >'$temp$.old'
    printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
    ;;
  backup_with_list)
    printf 'EDIT\r\nMORE\r\n' >'$temp$.old'
    printf "$entry"'EDIT\r\nMORE\r\n' >execauto.yqb
    ;;
  backup_alone) printf 'EDIT\r\nMORE\r\n' >'$temp$.old' ;;
  # The work file removed by a start-up that deletes *.$$$ before the list
  # was written over: nothing holds the new list.
  marker_alone)
    : >'$temp$.new'
    printf 'EDIT\r\n' >execauto.yqb
    ;;
  # A file of the user's with bytes in it under the marker's name.
  marker_not_empty)
    printf 'NOTES\r\n' >'$temp$.new'
    printf "$entry"'EDIT\r\n' >"$work"
    printf 'EDIT\r\n' >execauto.yqb
    ;;
  marker_beside_no_new_list)
    : >'$temp$.new'
    printf 'NOT A LIST\r\n' >"$work"
    printf "$entry"'ED' >execauto.yqb
    ;;
  marker_a_directory)
    mkdir '$temp$.new'
    printf "$entry"'EDIT\r\n' >"$work"
    printf 'EDIT\r\n' >execauto.yqb
    ;;
  backup_not_the_list_made_of_it)
    printf 'EDIT\r\n' >'$temp$.old'
    printf "$entry"'OTHER\r\n' >execauto.yqb
    ;;
  backup_work_not_made_of_it)
    printf 'EDIT\r\n' >'$temp$.old'
    printf "$entry"'EDI' >"$work"
    ;;
  backup_list_and_new_list)
    printf 'EDIT\r\n' >'$temp$.old'
    printf "$entry"'EDIT\r\n' >"$work"
    printf "$entry"'EDIT\r\n' >execauto.yqb
    ;;
  esac
}

# The replacement finished: the work file, which holds the whole new list,
# becomes the list, and the marker and the backup go; the run then finds
# the entry there. The backup alone is the old list, which gets its name
# back and the entry. (Not under Wine: the Windows program puts these states
# right only on a volume that keeps no access rights, FAT or exFAT, and
# every folder under Wine keeps them.)
case_dos_reset_states_put_right() { # posix
  local name
  for name in marker_list_part_way marker_list_old marker_no_list backup_with_new_list \
    backup_with_list backup_alone; do
    state "$name"
    run
    if [ "$name" = backup_alone ]; then expect 0 "$added"; else expect 1 "$already"; fi
    expect_no_new_list
    [ ! -e "$work" ] || rm "$work"
    expect_files execauto.yqb
    expect_bytes execauto.yqb "$entry"'EDIT\r\nMORE\r\n'
  done
}

# Where the new list cannot be told whole, or the names are not the
# program's, nothing changes: each file stays byte for byte as it was, and
# the run names the list it could not replace.
case_dos_reset_states_left_alone() {
  local name
  for name in marker_alone marker_not_empty marker_beside_no_new_list marker_a_directory \
    backup_not_the_list_made_of_it backup_work_not_made_of_it backup_list_and_new_list; do
    state "$name"
    rm -rf "$out/before" && mkdir "$out/before" && cp -a . "$out/before/"
    run
    expect 1 "$cant_replace"
    diff -r "$out/before" . >&2 || fail "the folder has changed"
  done
}

# Without a marker (removed by hand), a work file left from before that is
# bound up with the list is kept as it is: one that holds other bytes after
# the entry, beside a list that starts with it, may hold the only whole new
# list of a replacement cut while the list was written over, and the run
# refuses; one that holds the list's very bytes may be the list itself under
# a second name (a rename on FAT cut in two), and the run finds the entry.
case_work_file_bound_up_with_list() {
  local name said
  for name in written_over copy_of_list; do
    context=$name
    rm -rf ./* ./'$temp$'.*
    printf "$entry"'EDIT\r\nMORE\r\n' >"$work"
    if [ $name = written_over ]; then
      printf "$entry"'ED' >execauto.yqb
      said=$cant_open
    else
      cp "$work" execauto.yqb
      said=$already
    fi
    rm -rf "$out/before" && mkdir "$out/before" && cp -a . "$out/before/"
    run
    expect 1 "$said"
    diff -r "$out/before" . >&2 || fail "the folder has changed"
  done
}

# The same states planted by another user in a folder that both may write
# (sticky, as /tmp is) are not taken for what a run of this user's left: the
# list, the superuser's here, keeps its text, and nobody's file becomes it.
case_dos_reset_states_of_another_user() { # posix
  needs owners modes second_user
  local name
  chmod 1777 .
  for name in marker_list_old backup_with_list backup_alone; do
    state "$name"
    [ -e execauto.yqb ] || printf 'ROOT\r\n' >execauto.yqb
    chmod 644 execauto.yqb
    cp execauto.yqb "$out/list"
    for f in '$temp$.new' "$work" '$temp$.old'; do
      [ -e "$f" ] || continue
      cp "$f" "$out/planted" && rm "$f" && as_user sh -c 'cat >"$1"' _ "$f" <"$out/planted" ||
        fail "cannot plant $f"
    done
    run
    [ "$status" = 1 ] || fail "status $status: $(cat "$out/stdout")"
    cmp -s "$out/list" execauto.yqb || fail "the list has changed: $(od -c execauto.yqb | head -3)"
    [ "$(stat -c %U execauto.yqb)" = root ] || fail "the list is no longer root's"
  done
}

# In a group folder, a member may give any file in it the program's names:
# one of the user's own private files, or one that the group may write,
# named as a work file beside a marker, is no replacement that a run left,
# and never gets the list's rights (its set-user-ID bit among them).
case_files_named_by_another_user() { # posix
  needs owners modes second_user
  team
  local owner mode
  for owner in "$alice" 0; do
    for mode in 600 664; do
      context="user $owner's file, mode $mode"
      rm -rf ./* ./'$temp$'.*
      chown "$owner:$team" . && chmod 2775 .
      printf 'EDIT\r\n' >execauto.yqb
      printf "$entry"'SECRET\r\n' >private
      : >notes
      chown "$owner:$team" execauto.yqb private notes
      chmod 4775 execauto.yqb
      chmod "$mode" private
      keep execauto.yqb
      "${as_mallory[@]}" mv private "$work" && "${as_mallory[@]}" mv notes '$temp$.new' ||
        fail "the other user cannot rename"
      if [ "$owner" = 0 ]; then run; else run "${as_alice[@]}"; fi
      expect_kept execauto.yqb
      [ "$(stat -c %a "$work" 2>/dev/null)" = "$mode" ] || [ ! -e "$work" ] ||
        fail "the private file is now $(stat -c %a "$work")"
      [ -e '$temp$.new' ] || fail "the file named as a marker was removed"
    done
  done
}
