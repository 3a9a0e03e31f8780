# What the Windows program alone does: DOS attributes, sharing modes, and
# what other programs that hold a file open do to a run. Each case is marked
# "# windows" and runs only under Wine.

# dos_attributes FILE: the DOS attributes of FILE as Windows shows them, in
# letters (A archive, S system, H hidden, R read-only).
dos_attributes() {
  wine cmd /c attrib "$1" | sed 's/ *[A-Z]:\\.*//' | tr -d ' \r'
}

# set_attributes FILE LETTERS: gives FILE the DOS attribute of each letter.
set_attributes() {
  local i
  for ((i = 0; i < ${#2}; i++)); do
    wine cmd /c attrib "+${2:i:1}" "$1" >"$out/attrib" 2>&1 ||
      fail "cannot give $1 +${2:i:1}: $(cat "$out/attrib")"
  done
}

# hold NAME ACCESS SHARING [MS [TIMES GAP]]: another program opens NAME for
# ACCESS, shared for SHARING (letters of r, w and d, or -; ACCESS a for the
# attributes alone), and keeps it open until release, or for MS milliseconds;
# or takes TIMES turns at NAME as a run does (see hold_file.cpp). held is what
# it says: "held", or "refused" and the error.
hold() {
  rm -f "$out/held"
  wine "$ADD_QUORVANT_HOLD_FILE" "$@" </dev/null >"$out/held" 2>&1 &
  holder=$!
  until [ -s "$out/held" ] || ! kill -0 "$holder" 2>/dev/null; do sleep 0.05; done
  held=$(tr -d '\r' <"$out/held")
}

release() {
  kill "$holder" 2>/dev/null
  wait "$holder"
}

# stop_while_writing: starts a run in the background and stops it once it
# writes the work file: it has opened the list, searched it, and not yet
# renamed anything.
stop_while_writing() {
  "$prog" >"$out/stdout" 2>"$out/stderr" &
  running=$!
  local tries
  for ((tries = 0; tries < 2000; tries++)); do
    [ -s "$work" ] && break
    sleep 0.005
  done
  kill -STOP "$running"
  [ -s "$work" ] || { kill -CONT "$running" && fail "the run was not stopped while it wrote the work file"; }
}

# go_on: lets the stopped run go on to its end.
go_on() {
  kill -CONT "$running"
  wait "$running"
  status=$?
}

# A work file left from before passes none of its DOS attributes on: the new
# list has the old list's, or with no list before those of a new file.
case_work_file_attributes_not_passed_on() { # windows
  # work file's attributes, list's (none: no list), new list's; - for no
  # attribute. Wine shows every file as archive.
  while read -r stale list want; do
    context="work file +$stale, list +$list"
    rm -f execauto.yqb "$work"
    printf 'old text' >"$work"
    set_attributes "$work" "${stale#-}"
    if [ "$list" != none ]; then
      printf 'EDIT\r\n' >execauto.yqb
      set_attributes execauto.yqb "${list#-}"
    fi
    run
    expect 0 "$added"
    [ "$(dos_attributes execauto.yqb)" = "$want" ] ||
      fail "the new list is $(dos_attributes execauto.yqb)"
    expect_files execauto.yqb
  done <<'TABLE'
hs none A
hs - A
- h AH
h s AS
TABLE
}

# While a run has the work file, no other program can open it, to read it or
# to write into it, whatever it shares.
case_work_file_shared_with_nobody() { # windows
  head -c $((16 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  cp "$out/list" execauto.yqb
  stop_while_writing
  local seen=
  for access in r w; do
    hold "$work" "$access" rwd
    release
    seen+="$access: $held; "
  done
  go_on
  [ "$seen" = "r: refused 32; w: refused 32; " ] || fail "another program opened the work file: $seen"
  expect 0 "$added"
  { printf "$entry" && sed 's/$/\r/' "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list is not whole"
  expect_files execauto.yqb
}

# A change that another program saves to the list while a run copies it is
# not overwritten: the run is refused and the change stays.
case_list_changed_during_run() { # windows
  head -c $((16 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  for change in append replace; do
    context="list changed: $change"
    cp "$out/list" execauto.yqb
    stop_while_writing
    case $change in
    append) cp "$out/list" "$out/saved" && printf 'SAVED\r\n' | tee -a "$out/saved" >>execauto.yqb ;;
    replace) printf 'SAVED\r\n' | tee "$out/saved" >execauto.yqb.new && mv execauto.yqb.new execauto.yqb ;;
    esac
    go_on
    expect 1 "$cant_replace"
    cmp "$out/saved" execauto.yqb >&2 || fail "the change was lost"
    expect_no_new_list
  done
}

# A work file left from before that another program has open is the lock of
# a run that holds it: the run waits, touching nothing, until it is let go,
# and then replaces it by a fresh one.
case_held_work_file_waits() { # windows
  printf 'EDIT\r\n' >execauto.yqb
  printf 'old text' >"$work"
  hold "$work" r rw
  [ "$held" = held ] || fail "the work file could not be held: $held"
  "$prog" >"$out/stdout" 2>"$out/stderr" &
  local run=$!
  sleep 2
  kill -0 "$run" 2>/dev/null || fail "the run did not wait: $(cat "$out/stdout")"
  expect_bytes "$work" 'old text'
  expect_bytes execauto.yqb 'EDIT\r\n'
  release
  wait "$run"
  status=$?
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_files execauto.yqb
}

# A wait for a work file that another program holds has a bound, the same
# on every platform: past it the run gives up, touching nothing.
case_held_work_file_wait_bounded() { # windows
  printf 'EDIT\r\n' >execauto.yqb
  printf 'old text' >"$work"
  hold "$work" r rw 50000
  [ "$held" = held ] || fail "the work file could not be held: $held"
  local start=$SECONDS
  run timeout 45
  local took=$((SECONDS - start))
  release
  expect 1 "$cant_open"
  ((took >= 29)) || fail "the run gave up after $took s"
  expect_bytes "$work" 'old text'
  expect_bytes execauto.yqb 'EDIT\r\n'
}

# A run waiting for its turn keeps waiting while others take theirs: each
# time another frees the work file's name, by renaming the work file into the
# list or removing it, is progress, never a reason to give up. Another program
# takes 70 turns at the work file, as runs do, and the run waits them out.
case_queued_run_keeps_waiting() { # windows
  printf 'EDIT\r\n' >execauto.yqb
  hold "$work" w - 150 70 40
  [ "$held" = held ] || fail "the work file could not be held: $held"
  run timeout 45
  release
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_files execauto.yqb
}

# A program that only looks at the list's attributes (an indexer, a virus
# scanner) while a run replaces it does not fail the run.
case_list_looked_at_during_rename() { # windows
  head -c $((16 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  cp "$out/list" execauto.yqb
  stop_while_writing
  hold execauto.yqb a rwd 1000
  [ "$held" = held ] || fail "the list could not be held: $held"
  go_on
  release
  expect 0 "$added"
  { printf "$entry" && sed 's/$/\r/' "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list is not whole"
  expect_files execauto.yqb
}

# A work file that has become the list by another way than the run's own
# rename (as when that rename was made but reported a failure) is never
# emptied: the list is the new one, whole. Here a Unix program, which Wine's
# sharing does not stop, renames it during the run; Wine then cannot give the
# file the list's rights by its old name, so the run may be refused.
case_work_file_renamed_into_list() { # windows
  head -c $((16 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  cp "$out/list" execauto.yqb
  stop_while_writing
  mv "$work" execauto.yqb
  go_on
  [ "$status" = 0 ] && expect 0 "$added" || expect 1 "$cant_replace"
  { printf "$entry" && sed 's/$/\r/' "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list is not whole"
  expect_files execauto.yqb
}

# A work file left from before that another program only looks at is still
# replaced by a fresh one, and goes once that program lets it go.
case_stale_work_file_looked_at() { # windows
  printf 'EDIT\r\n' >execauto.yqb
  printf 'old text' >"$work"
  hold "$work" a rwd
  [ "$held" = held ] || fail "the work file could not be held: $held"
  run timeout 60
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  release
  expect_files execauto.yqb
}

# Where the rename has no POSIX semantics (Wine), a list that another program
# keeps open cannot be replaced, even where it shares it for deleting: after
# its tries the run fails and leaves no copy of the new list.
case_held_list() { # windows
  for sharing in rw rwd; do
    context="list shared for $sharing"
    printf 'EDIT\r\n' >execauto.yqb
    keep execauto.yqb
    hold execauto.yqb r "$sharing"
    [ "$held" = held ] || fail "the list could not be held: $held"
    run
    release
    expect 1 "$cant_replace"
    expect_kept execauto.yqb
    expect_no_new_list
  done
}

# A work file that a run can neither create nor open (a link that leads
# nowhere, as Wine sees one) is refused in the end: the run does not go on
# looking at it for ever.
case_work_file_neither_made_nor_opened() { # windows
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  ln -s "$out/missing" "$work"
  run timeout 20
  expect 1 "$cant_open"
  expect_kept execauto.yqb
  [ -L "$work" ] && [ ! -e "$out/missing" ] || fail "the work file was changed"
}
