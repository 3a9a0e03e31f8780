# The run: the entry added, the run refused, the work file, arguments.

# With no list, the new list is the entry alone and no work file is left.
case_no_list() {
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"
  expect_files execauto.yqb
}

# An empty list, or one whose text ends at once with Ctrl-Z, counts as empty.
case_empty_list() {
  for list in '' '\032' '\032QUORVANT\r\n'; do
    rm -f execauto.yqb
    printf "$list" >execauto.yqb
    run
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry"
  done
}

# The entry goes on top of the entries of other programs.
case_other_programs() {
  printf 'C:\\TOOLS\\EDIT.EXE\r\nNON\r\n1\r\n\r\n\r\nSCAN\r\nOUI\r\n2\r\n\r\n\r\n' >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'C:\\TOOLS\\EDIT.EXE\r\nNON\r\n1\r\n\r\n\r\nSCAN\r\nOUI\r\n2\r\n\r\n\r\n'
  expect_files execauto.yqb
}

# Arguments are ignored.
case_arguments_ignored() {
  printf 'EDIT\r\n' >execauto.yqb
  "$prog" --help -x QUORVANT >"$out/stdout" 2>"$out/stderr"
  status=$?
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# The word in any case, inside a longer word or on any line of any entry
# refuses the run and leaves the list as it was and the work file empty.
case_refused() {
  for line in QUORVANT quorvant QuorVant 'C:\\QV\\QUORVANT.EXE' QUORVANTX 'x quorvantz y'; do
    for list in "$line"'\r\nNON\r\n1\r\n\r\n\r\n' 'EDIT\r\nNON\r\n1\r\n\r\n\r\nSCAN\r\nOUI\r\n'"$line"'\r\n\r\n\r\n'; do
      rm -f execauto.yqb
      printf "$list" >execauto.yqb
      keep execauto.yqb
      run
      expect 1 "$already"
      expect_kept execauto.yqb
      [ -f "$work" ] && [ ! -s "$work" ] || fail "no empty work file left"
    done
  done
}

# The word with a letter missing is another word.
case_near_misses_added() {
  for line in QUORVAN UORVANT QUORANT 'QUOR VANT'; do
    rm -f execauto.yqb
    printf '%s\r\n' "$line" >execauto.yqb
    run
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry%s\r\n" "$line"
  done
}

# The first run adds the entry, the second is refused.
case_twice() {
  printf 'EDIT\r\n' >execauto.yqb
  run
  expect 0 "$added"
  keep execauto.yqb
  run
  expect 1 "$already"
  expect_kept execauto.yqb
}

# A work file left from before is emptied: its text never reaches the list.
case_stale_work_file() {
  printf 'old text\r\n' >"$work"
  printf 'QUORVANT\r\n' >execauto.yqb
  run
  expect 1 "$already"
  [ -f "$work" ] && [ ! -s "$work" ] || fail "the work file was not emptied"
  rm "$work" execauto.yqb
  printf 'old text\r\n' >"$work"
  printf 'EDIT\r\n' >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_files execauto.yqb
}

# With standard input closed, or all but standard output, the run's own files
# may get descriptors 0 and 2; they serve as well as any, and nothing else is
# written to them.
case_standard_streams_closed() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  "$prog" <&- >"$out/stdout" 2>"$out/stderr"
  status=$?
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  # A folder of its own: FAT through FUSE mixes up a name made anew in
  # other capitals just after it was removed.
  rm "$out/stderr"
  cd "$aside" || fail "no folder aside"
  printf 'EDIT\r\n' >EXECAUTO.YQB
  "$prog" <&- 2>&- >"$out/stdout"
  status=$?
  expect 0 "$added"
  expect_bytes EXECAUTO.YQB "$entry"'EDIT\r\n'
  expect_files EXECAUTO.YQB
}

# A lock wait, a read or a write interrupted by a signal is made again, and
# the run ends as a plain run does; the end of the list is still its end.
# Each row interrupts the first such call; the program takes its lock with
# one call or the other, and the trace shows that each kind was interrupted.
case_interrupted_calls() { # posix
  for call in flock fcntl read write writev; do
    context="$call interrupted"
    rm -f execauto.yqb
    printf 'EDIT\r\n' >execauto.yqb
    run_traced -e inject="$call:error=EINTR:when=1"
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry"'EDIT\r\n'
    expect_files execauto.yqb
    grep -E "^$call\(.*\(INJECTED\)$" "$out/trace" >>"$out/interrupted"
  done
  context=
  grep -qE '^(flock\(.*LOCK_EX|fcntl\(.*SETLKW?,)' "$out/interrupted" || fail "no lock was interrupted"
  grep -q '^read(' "$out/interrupted" || fail "no read of the list was interrupted"
  grep -qE '^writev?\(' "$out/interrupted" || fail "no write of the work file was interrupted"
}

# The names that the lookup gives the system are whole: the name in capitals
# that tells a file system that ignores case, and the spelling found in the
# listing. (A name without its NUL would show in the trace, in the sanitized
# build, whose stack is filled with a pattern.)
case_lookup_names_traced() { # posix
  while read -r name asked; do
    context="a list called $name"
    rm -f -- * && printf 'EDIT\r\n' >"$name" || fail "cannot make the list"
    run strace -qq -o "$out/trace" -e trace=newfstatat,openat
    expect 0 "$added"
    expect_bytes "$name" "$entry"'EDIT\r\n'
    grep -qF "\"$asked\", " "$out/trace" || fail "no call named $asked: $(grep -iF "$asked" "$out/trace")"
    ! grep -F "\"$asked" "$out/trace" | grep -qvF "\"$asked\"" ||
      fail "a name ran on: $(grep -F "\"$asked" "$out/trace" | grep -vF "\"$asked\"")"
  done <<'TABLE'
execauto.yqb EXECAUTO.YQB
Execauto.Yqb Execauto.Yqb
TABLE
}
