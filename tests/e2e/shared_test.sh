# Folders that other users share: nobody gains a way into the list that they
# did not have, and no change that another makes meanwhile is lost.

# A descriptor that another user holds to a work file left from before, in a
# shared sticky folder, gives no way into the new list: they can neither
# write into it nor read it.
case_held_work_file() { # posix
  needs modes second_user fifos
  chmod 1777 .
  printf 'SECRET\r\n' >execauto.yqb
  chmod 600 execauto.yqb
  as_user touch "$work"
  mkfifo "$aside/ready" "$aside/go" && chmod 666 "$aside/ready" "$aside/go"
  as_user bash -c 'exec 3<>"$1" && echo >"$2" && read -r _ <"$3" && printf EVIL >&3 && cat <&3' \
    _ "$work" "$aside/ready" "$aside/go" >"$out/seen" 2>&1 &
  exec 8<>"$aside/ready" # opened both ways, so that opening does not wait
  read -r -t 10 -u 8 _ || fail "the other user never opened the work file"
  run
  echo >"$aside/go"
  wait
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'SECRET\r\n'
  [ "$(stat -c '%a %U' execauto.yqb)" = '600 root' ] || fail "the new list is $(stat -c '%a %U' execauto.yqb)"
  ! grep -q SECRET "$out/seen" || fail "another user read the new list"
}

# A work file left from before that the run may write but not remove (another
# user's, in a sticky folder) is refused and left as it is.
case_other_users_work_file() { # posix
  needs owners modes second_user
  chmod 1777 .
  printf 'EDIT\r\n' >execauto.yqb
  chown nobody execauto.yqb
  printf 'their text' >"$work"
  chmod 666 "$work"
  keep execauto.yqb
  run as_user
  expect 1 "$cant_open"
  expect_kept execauto.yqb
  expect_bytes "$work" 'their text'
  [ "$(stat -c %U "$work")" = root ] || fail "the work file was replaced"
}

# A list swapped for a link, between the look at its name and its opening, is
# still a link: it is searched through the link but not replaced, and the
# text it leads to never becomes the list.
case_list_swapped_for_link() { # posix
  needs symlinks
  printf 'ROOT ONLY\r\n' >"$out/secret"
  chmod 600 "$out/secret"
  printf 'EDIT\r\n' >execauto.yqb
  # The list is opened by the third call on these names that opens a file.
  (sleep 0.5 && mv execauto.yqb "$out/old" && ln -s "$out/secret" execauto.yqb) &
  run_traced -e inject=openat:delay_enter=1500000:when=3
  wait
  expect 1 "$cant_replace"
  [ -L execauto.yqb ] || fail "the link was replaced"
  expect_bytes "$out/secret" 'ROOT ONLY\r\n'
  expect_no_new_list
}

# A list that another program cuts short while the run searches it, a block
# at a time, is not taken for a shorter list: the run says that it cannot
# read the list, and leaves it as the other program did.
case_list_cut_short_during_search() { # posix
  for i in $(seq 40000); do printf 'C:\\TOOLS\\PROGRAM%05d.EXE\r\n' "$i"; done >"$out/list"
  # The list is cut before its second block is read, which a signal then
  # interrupts, so that the read made again finds the end, with EINTR still
  # in errno; a sparse list is cut before the search asks where the data
  # after the hole is.
  for sparse in no yes; do
    context="sparse: $sparse"
    rm -f execauto.yqb
    cp "$out/list" execauto.yqb
    inject=pread64:error=EINTR:delay_enter=1500000:when=2
    if [ "$sparse" = yes ]; then
      truncate -s 1M execauto.yqb && truncate -s 8M execauto.yqb && printf 'END\r\n' >>execauto.yqb
      # Where the file system keeps no holes, or cannot tell them (FUSE),
      # there is none to look past.
      [ $(($(stat -c '%b * %B' execauto.yqb))) -lt 8388608 ] || continue
      case $(stat -f -c %T .) in fuse*) continue ;; esac
      inject=lseek:delay_enter=1500000:when=3
    fi
    (sleep 0.5 && truncate -s 4096 execauto.yqb) &
    run_traced -e inject="$inject"
    wait
    expect 1 "$cant_read"
    [ "$(stat -c %s execauto.yqb)" = 4096 ] || fail "the list is $(stat -c %s execauto.yqb) bytes"
    expect_no_new_list
  done
}

# A change that another program saves to the list while the run copies it is
# not overwritten: the run is refused and the change stays.
case_list_changed_during_run() { # posix
  # FAT through FUSE cannot append to a file, and FAT and exFAT keep no
  # change time, which an in-place edit cannot set back: there such edits
  # are not made.
  local changes=replace
  can appends && changes="$changes append"
  can change_times && changes="$changes same-size"
  for change in $changes; do
    context="list changed: $change"
    rm -f execauto.yqb "$work"
    printf 'EDIT\r\n' >execauto.yqb
    touch -r execauto.yqb "$out/stamp"
    case $change in
    append) (sleep 0.5 && printf 'SAVED\r\n' >>execauto.yqb) & ;;
    replace) (sleep 0.5 && printf 'SAVED\r\n' >"$out/saved" && mv "$out/saved" execauto.yqb) & ;;
    # The same size, and the time of writing set back as it was.
    same-size) (sleep 0.5 && printf 'SAVE' | dd of=execauto.yqb conv=notrunc status=none &&
      touch -r "$out/stamp" execauto.yqb) & ;;
    esac
    run strace -qq -o /dev/null -e inject=fsync:delay_enter=1500000:when=1
    wait
    expect 1 "$cant_replace"
    case $change in
    append) expect_bytes execauto.yqb 'EDIT\r\nSAVED\r\n' ;;
    replace) expect_bytes execauto.yqb 'SAVED\r\n' ;;
    same-size) expect_bytes execauto.yqb 'SAVE\r\n' ;;
    esac
    expect_no_new_list
  done
  # A list that appears while a run makes one from nothing, under either
  # case of its name, is not overwritten, nor is a second one made beside it.
  local names=execauto.yqb
  can case_sensitive_names && names="$names EXECAUTO.YQB"
  for name in $names; do
    context="list made meanwhile: $name"
    rm -f execauto.yqb EXECAUTO.YQB "$work"
    (sleep 0.5 && printf 'SAVED\r\n' >"$name") &
    run strace -qq -o /dev/null -e inject=fsync:delay_enter=1500000:when=1
    wait
    expect 1 "$cant_replace"
    expect_bytes "$name" 'SAVED\r\n'
    expect_no_new_list
    expect_files "$name"
  done
}

# A link that another user put in a shared folder, in place of the list, is
# not followed: the run would read for them what they may not read. Nor is
# it followed when swapped in for a link that may be, just before the run
# opens it. A link of theirs to their own work file still keeps that file.
case_planted_link_not_followed() { # posix
  needs symlinks modes second_user
  chmod 1777 .
  printf 'QUORVANT\r\n' >"$aside/secret"
  chmod 600 "$aside/secret"
  as_user ln -s "$aside/secret" execauto.yqb
  run
  expect 1 "$cant_read"
  [ "$(readlink execauto.yqb)" = "$aside/secret" ] || fail "the link was changed"
  expect_bytes "$aside/secret" 'QUORVANT\r\n'

  rm -f execauto.yqb "$work"
  chmod 777 .
  printf 'EDIT\r\n' >"$aside/real"
  ln -s "$aside/real" execauto.yqb
  as_user ln -s "$aside/secret" evil
  # The list is opened through the link by the third call on these names
  # that opens a file.
  (sleep 0.5 && as_user mv -fT evil execauto.yqb) &
  run_traced -e inject=openat:delay_enter=1500000:when=3
  wait
  grep -q '^openat(.*"execauto.yqb".*(DELAYED)' "$out/trace" || fail "the list's opening was not delayed"
  expect 1 "$cant_read"
  expect_bytes "$aside/secret" 'QUORVANT\r\n'

  rm -f execauto.yqb "$work"
  chmod 1777 .
  as_user sh -c 'printf "KEEP\r\n" >"$1" && ln -s "$1" execauto.yqb' _ "$work"
  run
  expect 1 "$cant_open"
  expect_bytes "$work" 'KEEP\r\n'
}
