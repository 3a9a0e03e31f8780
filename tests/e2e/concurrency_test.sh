# Runs at once in one directory behave as if they ran one after another.

# Of many runs started together, one adds the entry and all others are
# refused; the list holds the old text after one entry.
case_runs_at_once() {
  head -c $((4 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  for round in 1 2 3; do
    context="round $round"
    cp "$out/list" execauto.yqb
    for i in $(seq 16); do
      "$prog" >"$out/stdout.$i" 2>&1 &
    done
    wait
    [ "$(cat "$out"/stdout.* | grep -c "^$added"$'\r$')" = 1 ] || fail "not one run added: $(cat "$out"/stdout.*)"
    [ "$(cat "$out"/stdout.* | grep -c "^$already"$'\r$')" = 15 ] || fail "not fifteen refused: $(cat "$out"/stdout.*)"
    { printf "$entry"; sed 's/$/\r/' "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list is not whole"
    expect_files "$work" execauto.yqb
  done
}

# A reader of the folder cannot hold up a run, whatever it locks that it can
# open: the folder, the list or a work file left from before.
case_reader_cannot_hold_up_runs() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  touch "$work"
  chmod 644 execauto.yqb "$work"
  for target in . execauto.yqb "$work"; do
    as_user timeout 20 flock -o -x "$target" sleep 20 >/dev/null 2>&1 &
  done
  sleep 0.5
  run timeout 10
  kill $(jobs -p) 2>/dev/null
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}
