# Runs at once in one directory behave as if they ran one after another.

# Of many runs started together, one adds the entry and all others are
# refused; the list holds the old text after one entry.
case_runs_at_once() {
  head -c $((4 << 20)) /dev/zero | tr '\0' '\n' >"$out/list"
  for round in 1 2 3; do
    context="round $round"
    rm -f execauto.yqb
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
