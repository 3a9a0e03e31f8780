# Runs at once in one directory behave as if they ran one after another.

# sixteen_at_once [COMMAND...]: sixteen runs at once, each through COMMAND;
# exactly one adds, and the other fifteen find the entry.
sixteen_at_once() {
  local i
  rm -f "$out"/stdout.* "$out"/status.*
  for i in $(seq 16); do
    ("$@" "$prog" >"$out/stdout.$i" 2>&1; echo $? >"$out/status.$i") &
  done
  wait
  [ "$(cat "$out"/stdout.* | grep -c "^$added"$'\r$')" = 1 ] || fail "not one run added: $(said_by_each)"
  [ "$(cat "$out"/stdout.* | grep -c "^$already"$'\r$')" = 15 ] || fail "not fifteen refused: $(said_by_each)"
}

# What each of the sixteen said, with its exit status.
said_by_each() {
  local i
  for i in $(seq 16); do printf '\n%s: status %s: %s' "$i" "$(cat "$out/status.$i")" "$(tr -d '\r' <"$out/stdout.$i")"; done
}

# Of many runs started together, one adds the entry and all others are
# refused; the list holds the old text after one entry. A large list keeps
# the runs long, a small one or none makes their turns short and many.
case_runs_at_once() {
  head -c $((4 << 20)) /dev/zero | tr '\0' '\n' >"$out/large"
  printf 'EDIT\n' >"$out/small"
  for list in large small none; do
    for round in 1 2 3; do
      context="$list list, round $round"
      rm -f execauto.yqb
      [ "$list" = none ] || cp "$out/$list" execauto.yqb
      sixteen_at_once
      { printf "$entry"; [ "$list" = none ] || sed 's/$/\r/' "$out/$list"; } | cmp - execauto.yqb >&2 ||
        fail "the list is not whole"
      expect_files "$work" execauto.yqb
    done
  done
}

# A reader of the folder cannot hold up a run, whatever it locks that it can
# open: the folder, the list or a work file left from before. A read lock on
# a work file that it may read, which no run ever takes, is not waited for.
case_reader_cannot_hold_up_runs() { # posix
  needs modes second_user
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  chmod 644 execauto.yqb "$work"
  for target in . execauto.yqb "$work"; do
    as_user timeout 20 flock -o -x "$target" sleep 20 >/dev/null 2>&1 &
  done
  sleep 0.5
  run timeout 10
  kill $(jobs -p) 2>/dev/null
  wait
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'

  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  chmod 644 "$work"
  keep execauto.yqb
  as_user timeout 20 perl -MFcntl -e 'open(my $f, "<", $ARGV[0]) or die "$!";
    my $lock = pack("s s x4 q q i x4", F_RDLCK, 0, 0, 0, 0);
    fcntl($f, F_SETLK, $lock) or die "$!";
    $| = 1; print "locked\n"; sleep 20' "$work" >"$out/locked" 2>&1 &
  for _ in $(seq 50); do grep -q locked "$out/locked" && break; sleep 0.1; done
  grep -q locked "$out/locked" || fail "no read lock taken: $(cat "$out/locked")"
  run timeout 10
  kill $(jobs -p) 2>/dev/null
  expect 1 "$cant_open"
  expect_kept execauto.yqb
}

# A run that finds a work file left from before, which another run replaces
# meanwhile, takes its turn after that run instead of refusing the work file.
case_work_file_replaced_meanwhile() { # posix
  printf 'QUORVANT\r\n' >execauto.yqb
  touch "$work"
  exec 9<"$work" # so that a new work file cannot get the old one's inode
  (sleep 0.3 && "$prog" >"$out/first" 2>&1) &
  run_traced -e inject=newfstatat:delay_exit=1000000:when=1
  wait
  exec 9<&-
  expect 1 "$already"
  printf '%s\r\n' "$already" | cmp -s - "$out/first" || fail "the first run printed $(cat "$out/first")"
}

# Runs of one user take turns whoever owns the work file they wait on: a run
# of the superuser gives its work file the list's owner before the rename,
# and a work file left from before may be another user's (a file system
# without owners shows every file as one user's). The first run is held
# while it holds the lock: in its sync of the new list, or as it searches a
# list that mentions QUORVANT.
case_runs_wait_whoever_owns_the_work_file() { # posix
  needs owners
  local setup call i
  for setup in list_of_another_user work_file_of_another_user; do
    context=$setup
    rm -f execauto.yqb "$work" "$out"/later.* "$out/trace"
    case $setup in
    list_of_another_user) printf 'EDIT\r\n' >execauto.yqb && chown 4242:4242 execauto.yqb && call=fsync ;;
    work_file_of_another_user)
      printf 'QUORVANT\r\n' >execauto.yqb
      touch "$work" && chown 4242:4242 "$work" && chmod 600 "$work"
      call=pread64
      ;;
    esac
    (when_in "$call" true
      for i in 1 2 3 4 5 6; do "$prog" >"$out/later.$i" 2>&1 & done
      wait) &
    run_traced -e trace="$call" -e inject="$call:delay_enter=1500000:when=1"
    wait
    [ "$(cat "$out"/later.* | grep -c "^$already"$'\r$')" = 6 ] ||
      fail "the later runs said: $(cat "$out"/later.*)"
    case $setup in
    list_of_another_user)
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"'EDIT\r\n'
      [ "$(stat -c %u execauto.yqb)" = 4242 ] || fail "the new list is not of the list's owner"
      ;;
    work_file_of_another_user) expect 1 "$already" ;;
    esac
  done
}

# ... and so do the runs of an ordinary user, on NTFS through FUSE too, which
# shows every file as the superuser's.
case_runs_at_once_of_another_user() { # posix
  needs second_user
  chmod 777 .
  printf 'EDIT\r\n' >execauto.yqb
  chown 65534:65534 execauto.yqb
  sixteen_at_once as_user
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# Runs take turns where the calls between the making of a work file and its
# lock are slow, as on a network share, where each is a trip to the server:
# here the look at the file system (fstatfs). Otherwise a run that found the
# work file before could open the fresh one as left from before, take its
# turn first, and renew it away from its maker, again and again.
case_runs_at_once_with_slow_looks() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  sixteen_at_once strace -qq -f -o /dev/null -e trace=fstatfs -e inject=fstatfs:delay_enter=30000
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# The bound of 30 s is on the waits for the lock, not on the run's own turn:
# a run whose search of the list takes longer (a large list on a slow disk)
# still renews the work file left from before and adds.
case_own_turn_is_no_wait() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  run env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 60 \
    strace -qq -o "$out/trace" -P execauto.yqb -P "$PWD/execauto.yqb" \
    -e trace=pread64 -e inject=pread64:delay_enter=31000000:when=1
  sed -i '/^strace: Requested path/d' "$out/stderr"
  grep -q "DELAYED" "$out/trace" || fail "the search was not held"
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# A work file that the run opens as its holder removes it may be gone by the
# time the run looks at what it opened: a FUSE file system (fusefat) answers
# the look at the open file with ENOENT, as NFS does with ESTALE. The run
# looks at the name again and waits for its turn, whichever look it was.
case_work_file_removed_as_it_is_opened() { # posix
  for look in newfstatat:when=2 statx:when=1; do
    context="${look%%:*} of the work file opened"
    rm -f execauto.yqb "$work" "$out/first.trace"
    printf 'EDIT\r\n' >execauto.yqb
    # The first run holds the lock while it syncs.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o "$out/first.trace" \
      -e trace=fsync -e inject=fsync:delay_enter=1000000:when=1 "$prog" >"$out/first" 2>&1 &
    for _ in $(seq 200); do grep -q '^fsync(' "$out/first.trace" 2>/dev/null && break; sleep 0.05; done
    run_traced -e inject="${look%%:*}:error=ENOENT:${look#*:}"
    wait
    grep -q "(INJECTED)" "$out/trace" || fail "nothing was injected"
    printf '%s\r\n' "$added" | cmp -s - "$out/first" || fail "the first run printed $(cat "$out/first")"
    expect 1 "$already"
    expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  done
}

# A run that renews a work file left from before may let another run take
# its turn in between; the list it then reads is the one that run left.
case_run_between_renewal() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  (sleep 0.3 && "$prog" >"$out/first" 2>&1) &
  run strace -qq -o /dev/null -e inject=unlinkat:delay_exit=1000000:when=1
  wait
  printf '%s\r\n' "$added" | cmp -s - "$out/first" || fail "the first run printed $(cat "$out/first")"
  expect 1 "$already"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_files "$work" execauto.yqb
}

# An empty work file left from before, which every run that finds the entry
# leaves, is the lock that the runs waiting for their turn hold open: a run
# that finds the entry removes and makes nothing, and only a run that is to
# write replaces it by a fresh one, which then becomes the list.
case_empty_work_file_kept_until_written() { # posix
  for list in mentions plain; do
    context="$list list"
    rm -f execauto.yqb "$work"
    if [ "$list" = mentions ]; then printf 'QUORVANT\r\n' >execauto.yqb; else printf 'EDIT\r\n' >execauto.yqb; fi
    touch "$work"
    run_traced -e trace=openat,unlinkat,renameat,renameat2
    if [ "$list" = mentions ]; then
      expect 1 "$already"
      ! grep -E '^unlinkat\(|^rename|O_CREAT.*\) = [0-9]' "$out/trace" >&2 || fail "the work file was renewed"
      expect_files "$work" execauto.yqb
      [ ! -s "$work" ] || fail "the work file is not empty"
    else
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"'EDIT\r\n'
      # Its fresh file is open to the run alone, however the old one is.
      grep -q '^unlinkat(' "$out/trace" ||
        fail "the work file left from before was not replaced"
      expect_files execauto.yqb
    fi
  done
}

# A run that renews an empty work file left from before lets go of the lock
# meanwhile: a list edited then (to mention QUORVANT, at the same size) is
# searched again, and the run finds the entry; a list left as it was is
# searched once, where its times tell an edit from its last change.
case_list_searched_again_after_renewal() { # posix
  for edit in no yes; do
    context="list edited while the work file is renewed: $edit"
    rm -f execauto.yqb "$work" "$out/trace"
    printf 'EDITED..\r\n' >execauto.yqb
    touch "$work"
    sleep 0.1 # longer than two steps of the clock of file times
    if [ "$edit" = yes ]; then
      when_in unlinkat sh -c 'printf "QUORVANT\r\n" >execauto.yqb' &
      run_traced -e trace=unlinkat,pread64 -e inject=unlinkat:delay_exit=1000000
      wait
      expect 1 "$already"
      expect_bytes execauto.yqb 'QUORVANT\r\n'
    else
      run_traced -e trace=unlinkat,pread64
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"'EDITED..\r\n'
      local want=1
      ! can whole_second_times || want=2
      [ "$(grep -c '^pread64(' "$out/trace")" = "$want" ] ||
        fail "the list was searched $(grep -c '^pread64(' "$out/trace") times, not $want"
    fi
    grep -q '^unlinkat(' "$out/trace" || fail "the work file left from before was not renewed"
  done
}

# A run that waits while another holds the lock keeps waiting when a try
# for the lock, or the question of who holds it, is cut short by a signal
# (EINTR): it takes its turn once the lock is free.
case_wait_goes_on_after_a_signal() { # posix
  needs byte_range_locks
  # The first call on the work file that locks tries for the lock, the
  # second asks who holds it.
  for when in 1 2; do
    context="fcntl $when cut short"
    rm -f execauto.yqb "$work" "$out/locked"
    printf 'EDIT\r\n' >execauto.yqb
    touch "$work"
    perl -MFcntl -e 'open(my $f, "+<", $ARGV[0]) or die "$!";
      my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
      fcntl($f, 37, $lock) or die "$!";
      $| = 1; print "locked\n"; sleep 1' "$work" >"$out/locked" 2>&1 &
    for _ in $(seq 50); do grep -q locked "$out/locked" && break; sleep 0.1; done
    grep -q locked "$out/locked" || fail "no lock taken: $(cat "$out/locked")"
    run_traced -e inject=fcntl:error=EINTR:when="$when"
    wait
    grep -q '^fcntl(.*(INJECTED)$' "$out/trace" || fail "no signal was injected"
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  done
}

# A run waits for the lock of whoever locks the work file as runs do: the
# whole of it, as runs before the lock took one byte did, or from its start
# for 2 GiB less a byte, as the DOS program does (a network drive carries
# that lock to the server, where the runs of other machines meet it).
case_lock_of_other_programs_waited_for() { # posix
  needs byte_range_locks
  for length in 0 $((0x7fffffff)); do
    context="a lock from the start, length $length"
    rm -f execauto.yqb "$work" "$out/locked"
    printf 'EDIT\r\n' >execauto.yqb
    touch "$work"
    perl -MFcntl -e 'open(my $f, "+<", $ARGV[0]) or die "$!";
      my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, $ARGV[1], 0);
      fcntl($f, F_SETLK, $lock) or die "$!";
      $| = 1; print "locked\n"; select(undef, undef, undef, 1.5)' "$work" "$length" >"$out/locked" 2>&1 &
    for _ in $(seq 50); do grep -q locked "$out/locked" && break; sleep 0.1; done
    grep -q locked "$out/locked" || fail "no lock taken: $(cat "$out/locked")"
    started=$EPOCHREALTIME
    run timeout 20
    waited=$(awk "BEGIN { print $EPOCHREALTIME - $started }")
    wait
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry"'EDIT\r\n'
    awk "BEGIN { exit !($waited >= 1) }" || fail "the run did not wait for the lock: $waited s"
  done
}
