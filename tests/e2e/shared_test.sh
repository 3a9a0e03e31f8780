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
  # FAT through FUSE cannot append to a file: there appends are not made.
  # An edit in place that keeps the size, with its time of writing set back,
  # shows by the change time, or, where times are whole seconds (FAT and
  # exFAT, which keep no change time), by the text.
  local changes=replace
  can appends && changes="$changes append"
  if can change_times || can whole_second_times; then changes="$changes same-size"; fi
  for change in $changes; do
    context="list changed: $change"
    rm -f execauto.yqb "$work" "$out/trace"
    printf 'EDIT\r\n' >execauto.yqb
    touch -r execauto.yqb "$out/stamp"
    # Each change is made while the run syncs its work file.
    case $change in
    append) when_in fsync sh -c 'printf "SAVED\r\n" >>execauto.yqb' & ;;
    replace) when_in fsync sh -c 'printf "SAVED\r\n" >"$1" && mv "$1" execauto.yqb' _ "$out/saved" & ;;
    # The same size, and the time of writing set back as it was.
    same-size) when_in fsync sh -c 'printf SAVE | dd of=execauto.yqb conv=notrunc status=none &&
      touch -r "$1" execauto.yqb' _ "$out/stamp" & ;;
    esac
    run_traced -e trace=fsync -e inject=fsync:delay_enter=1500000:when=1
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
    rm -f execauto.yqb EXECAUTO.YQB "$work" "$out/trace"
    when_in fsync sh -c 'printf "SAVED\r\n" >"$1"' _ "$name" &
    run_traced -e trace=fsync -e inject=fsync:delay_enter=1500000:when=1
    wait
    expect 1 "$cant_replace"
    expect_bytes "$name" 'SAVED\r\n'
    expect_no_new_list
    expect_files "$name"
  done
}

# A link that another user put in a shared folder, in place of the list, is
# not followed: the run would read for them what they may not read. Nor is
# it followed when swapped in for a link that may be, or for an ordinary
# list, just before the run opens it. A link of theirs to their own work
# file still keeps that file.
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

  # Nor when swapped in for an ordinary list, between the look at it and its
  # opening.
  rm -f execauto.yqb "$work" evil
  printf 'EDIT\r\n' >execauto.yqb
  as_user ln -s "$aside/secret" evil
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

# Another user who may write a group folder can put a file of the user's own
# at the work file's name and hold its lock. The run waits for its turn no
# longer than the bound (30 s), then gives up and changes nothing.
case_lock_held_by_another_user() { # posix
  needs owners modes second_user byte_range_locks
  team
  chown "$alice:$team" . && chmod 2775 .
  printf 'EDIT\r\n' >execauto.yqb
  printf 'NOTES\r\n' >notes
  chown "$alice:$team" execauto.yqb notes && chmod 664 execauto.yqb notes
  keep execauto.yqb
  "${as_mallory[@]}" timeout 90 perl -MFcntl -e 'rename("notes", $ARGV[0]) or die "$!";
    open(my $f, ">>", $ARGV[0]) or die "$!";
    my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($f, 37, $lock) or die "$!";
    $| = 1; print "locked\n"; sleep 90' "$work" >"$out/locked" 2>&1 &
  for _ in $(seq 50); do grep -q locked "$out/locked" && break; sleep 0.1; done
  grep -q locked "$out/locked" || fail "the other user took no lock: $(cat "$out/locked")"
  local started=$SECONDS
  run timeout 60 "${as_alice[@]}"
  local waited=$((SECONDS - started))
  kill $(jobs -p) 2>/dev/null
  wait
  expect 1 "$cant_open"
  expect_kept execauto.yqb
  expect_bytes "$work" 'NOTES\r\n'
  [ "$waited" -ge 29 ] && [ "$waited" -le 45 ] || fail "the run gave up after $waited s, not 30 s"
}

# Another user who may write a group folder can remove the work file while a
# run writes it and put their own in its place, or move the work file into
# the list's place. The run reports success only when the list's name leads
# to the very file that it wrote; when it fails, it leaves the list as it
# was, unless they put a file at its name themselves, and removes or empties
# nothing of theirs, nor the list.
case_work_file_swapped_by_another_user() { # posix
  needs owners modes second_user
  team
  chown "$alice:$team" . && chmod 2775 .
  # The other user acts while the run is held at a call: the work file's
  # sync, once it holds the new list, or the rename; a sync that then fails
  # too makes the run fail after the work file was moved into the list's
  # place, which is not emptied then.
  local call fault act outcome
  while read -r call fault act outcome; do
    [ "$fault" = - ] && fault=
    context="work file ${act}d during the $call${fault:+ that fails}"
    rm -f execauto.yqb "$work"
    printf 'EDIT\r\n' >execauto.yqb
    chown "$alice:$team" execauto.yqb && chmod 664 execauto.yqb
    keep execauto.yqb
    rm -f "$out/trace"
    case $act in
    replace) when_in "$call" "${as_mallory[@]}" sh -c 'rm -f "$1" && printf "EVIL\r\n" >"$1"' _ "$work" & ;;
    move) when_in "$call" "${as_mallory[@]}" mv "$work" execauto.yqb & ;;
    esac
    run_traced -e inject="$call:delay_enter=1500000${fault:+:error=$fault}:when=1" "${as_alice[@]}"
    wait
    grep -q "^$call(.*(DELAYED)" "$out/trace" || fail "the $call was not delayed"
    case $outcome in
    kept)
      expect 1 "$cant_replace"
      expect_kept execauto.yqb
      expect_bytes "$work" 'EVIL\r\n'
      ;;
    theirs)
      expect 1 "$cant_replace"
      expect_bytes execauto.yqb 'EVIL\r\n'
      ;;
    added)
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"'EDIT\r\n'
      expect_files execauto.yqb
      ;;
    moved)
      expect 1 "$cant_write"
      expect_bytes execauto.yqb "$entry"'EDIT\r\n'
      ;;
    esac
  done <<'TABLE'
fsync - replace kept
renameat - replace theirs
fsync - move added
renameat - move added
fsync EIO move moved
TABLE
}

# A link that may be followed (the folder owner's) leads through a second
# link of theirs to an ordinary file; they swap that second link for one to
# a FIFO between the look at where the links lead and the opening. The run
# opens only the file that it looked at, never the FIFO: a writer that waits
# for a reader of it is never let through.
case_followed_link_swapped_for_fifo() { # posix
  needs owners modes symlinks fifos second_user
  chown nobody .
  mkdir "$aside/theirs" && chown nobody "$aside/theirs"
  as_user sh -c 'cd "$1" && printf "EDIT\r\n" >real && mkfifo fifo && ln -s real next' _ "$aside/theirs"
  as_user ln -s "$aside/theirs/next" execauto.yqb
  as_user timeout 10 sh -c 'exec 3>"$1" && echo opened >"$2"' _ "$aside/theirs/fifo" "$aside/theirs/seen" &
  # The list is opened through the links by the third call on these names
  # that opens a file.
  (sleep 0.5 && as_user ln -sfn fifo "$aside/theirs/next") &
  run_traced -e inject=openat:delay_enter=1500000:when=3
  sleep 0.5
  [ ! -e "$aside/theirs/seen" ] || fail "the FIFO was opened"
  cat "$aside/theirs/fifo" >/dev/null # lets the writer go
  wait
  grep -q '^openat(.*"execauto.yqb".*(DELAYED)' "$out/trace" || fail "the list's opening was not delayed"
  expect 1 "$cant_read"
  [ "$(readlink execauto.yqb)" = "$aside/theirs/next" ] || fail "the link was changed"
}

# On a file system that keeps whole seconds only (ext4 with small inodes, as
# old small volumes are), an edit in place that keeps the list's size, made
# in the second of its last change during the run, moves none of its times.
# The run then makes sure by the list's text, and so is refused. The list is
# longer than the run's block, and the edit lies in its second block, in the
# latter half of sixteen bytes, where the digest takes text a word at a time.
# The file system is mounted in a mount namespace of the case's own.
case_edit_in_the_same_second() { # posix
  needs private_mounts
  unshare -m bash -c 'source "$1" && source "$2" && prog=$3 out=$4 && edit_in_the_same_second' \
    _ "$(dirname "$0")/lib.sh" "${BASH_SOURCE[0]}" "$prog" "$out"
}

edit_in_the_same_second() {
  truncate -s 8M "$out/ext4" && mkfs.ext4 -q -I 128 "$out/ext4" && mkdir ext4 &&
    mount -o loop "$out/ext4" ext4 && cd ext4 || fail "cannot mount the file system"
  local try changed
  for try in 1 2 3 4 5; do
    rm -f execauto.yqb "$work"
    # Early in a second, so that the edit falls in the same one.
    while [ "$(date +%N)" -gt 200000000 ]; do sleep 0.05; done
    { head -c 70006 /dev/zero | tr '\0' x && printf '\r\nEDIT\r\n'; } >execauto.yqb
    touch -r execauto.yqb "$out/stamp"
    changed=$(stat -c %z execauto.yqb)
    case $changed in *.000000000\ *) ;; *) fail "the change time is finer than seconds: $changed" ;; esac
    (sleep 0.2 && printf 'SAVE' | dd of=execauto.yqb bs=1 seek=70008 conv=notrunc status=none &&
      touch -r "$out/stamp" execauto.yqb) &
    run strace -qq -o /dev/null -e inject=fsync:delay_enter=600000:when=1
    wait
    # An edit that fell in the next second is seen by its time.
    [ "$(stat -c %z execauto.yqb)" = "$changed" ] || continue
    expect 1 "$cant_replace"
    { head -c 70006 /dev/zero | tr '\0' x && printf '\r\nSAVE\r\n'; } | cmp - execauto.yqb >&2 ||
      fail "the list differs from the edit"
    expect_no_new_list
    edit_puts_the_word_in_before_the_copy
    save_in_place_met_by_the_copy
    return
  done
  fail "no edit fell in the second of the list's last change in $try tries"
}

# An edit in that second that puts QUORVANT in the list after the search,
# while the run writes the entry, is copied with the rest: the run finds it
# in the text it copies, and adds no second entry.
edit_puts_the_word_in_before_the_copy() {
  local try changed
  for try in 1 2 3 4 5; do
    rm -f execauto.yqb "$work" "$out/trace"
    while [ "$(date +%N)" -gt 200000000 ]; do sleep 0.05; done
    { head -c 70006 /dev/zero | tr '\0' x && printf '\r\nEDITED..\r\n'; } >execauto.yqb
    touch -r execauto.yqb "$out/stamp"
    changed=$(stat -c %z execauto.yqb)
    when_in writev sh -c 'printf QUORVANT | dd of=execauto.yqb bs=1 seek=70008 conv=notrunc status=none &&
      touch -r "$1" execauto.yqb' _ "$out/stamp" &
    run_traced -e trace=writev -e inject=writev:delay_enter=600000:when=1
    wait
    [ "$(stat -c %z execauto.yqb)" = "$changed" ] || continue
    context="QUORVANT put in while the entry is written"
    expect 1 "$already"
    { head -c 70006 /dev/zero | tr '\0' x && printf '\r\nQUORVANT\r\n'; } | cmp - execauto.yqb >&2 ||
      fail "the list differs from the edit"
    expect_no_new_list
    return
  done
  fail "no edit in the entry's write fell in the second of the list's last change in $try tries"
}

# A save in place in that second (the list emptied, then its text written
# again, as cp onto a file does) that the run's copy meets half done is not
# put in place, though the text is back, at the same size, before the
# rename: the text copied is not the text searched.
save_in_place_met_by_the_copy() {
  local try changed i
  for try in 1 2 3 4 5; do
    rm -f execauto.yqb "$work" "$out/trace"
    while [ "$(date +%N)" -gt 200000000 ]; do sleep 0.05; done
    printf 'FOO\r\nBAR\r\n' >execauto.yqb
    changed=$(stat -c %z execauto.yqb)
    # Emptied while the entry is written; written again while the run lets go
    # of the list, after its last read of it (the second call to fcntl).
    (
      when_in writev sh -c ': >execauto.yqb'
      for i in $(seq 200); do
        [ "$(grep -c '^fcntl(' "$out/trace")" -lt 2 ] || break
        sleep 0.01
      done
      printf 'FOO\r\nBAR\r\n' >execauto.yqb
    ) &
    run_traced -e trace=writev,fcntl -e inject=writev:delay_enter=300000:when=1 \
      -e inject=fcntl:delay_enter=300000:when=2
    wait
    [ "$(stat -c %z execauto.yqb)" = "$changed" ] || continue
    context="a save in place met by the copy"
    expect 1 "$cant_replace"
    expect_bytes execauto.yqb 'FOO\r\nBAR\r\n'
    expect_no_new_list
    return
  done
  fail "no save fell in the second of the list's last change in $try tries"
}

# A run that renews a work file left from before removes only that file: a
# file that another user who may write the folder put at its name meanwhile
# is left, and the run is refused.
case_stale_work_file_swapped_by_another_user() { # posix
  needs modes second_user
  chmod 777 .
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  keep execauto.yqb
  # The first look at the list comes after the lock on the work file is
  # taken, and before it is renewed.
  (sleep 0.5 && as_user sh -c 'rm -f "$1" && printf "THEIRS\r\n" >"$1"' _ "$work") &
  run strace -qq -o "$out/trace" -P execauto.yqb -e inject=newfstatat:delay_exit=1500000:when=1
  sed -i '/^strace: Requested path/d' "$out/stderr"
  wait
  grep -q '^newfstatat(.*(DELAYED)' "$out/trace" || fail "the look at the list was not delayed"
  expect 1 "$cant_open"
  expect_kept execauto.yqb
  expect_bytes "$work" 'THEIRS\r\n'
}
