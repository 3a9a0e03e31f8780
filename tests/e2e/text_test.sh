# The DOS text rules, as the program reads and writes the list.

# Bare line feeds become CR LF, a lone CR disappears, a last line without a
# line end stays without one; a text of one byte is written as one byte.
case_line_ends() {
  while read -r list copy; do
    context="list $list"
    rm -f execauto.yqb
    printf "$list" >execauto.yqb
    run
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry$copy"
  done <<'TABLE'
A\nB\r\nC\rD\r\n\rE\r A\r\nB\r\nCD\r\nE
A A
A\r A
\n \r\n
\r\r\n \r\n
\r
TABLE
}

# The text ends at the first Ctrl-Z: what follows is neither searched nor copied.
case_ctrl_z_ends_text() {
  printf 'EDIT\r\n\032QUORVANT\r\n\032more' >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# NUL bytes are ordinary bytes: copied with all that follows them, and the
# search looks past them.
case_nul_bytes() {
  printf 'A\000B\r\n\000\r\nC\000' >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'A\000B\r\n\000\r\nC\000'
  rm execauto.yqb
  printf 'EDIT\000\000QUORVANT\r\n' >execauto.yqb
  run
  expect 1 "$already"
}

# Bytes from 128 up are copied unchanged and have no capitals.
case_high_bytes() {
  printf 'QUORV\301NT \351t\351\r\n' >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'QUORV\301NT \351t\351\r\n'
}

# A CR between two letters of the word does not hide it.
case_cr_inside_word() {
  printf 'QUOR\rVANT\r\n' >execauto.yqb
  run
  expect 1 "$already"
}

# The word is found wherever it starts in a long line, across the 79-byte
# pieces of old and across the program's own read blocks alike.
case_word_in_long_line() {
  for column in 1 72 73 79 80 152 158 65530 65536 131070; do
    rm -f execauto.yqb
    { head -c $((column - 1)) /dev/zero | tr '\0' x; printf 'quorvant\r\n'; } >execauto.yqb
    run
    expect 1 "$already"
  done
}

# A long line comes out as one line.
case_long_line_copied() {
  line=$(head -c 200 /dev/zero | tr '\0' L)
  printf '%s\r\nEND' "$line" >execauto.yqb
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry%s\r\nEND" "$line"
}

# A 128 MiB line with no line end is copied in the memory that a short list
# needs: the peak resident size grows by less than a MiB.
case_huge_line_small_memory() {
  [ -x /usr/bin/time ] || fail "/usr/bin/time is not installed: apt-get install time"
  printf 'EDIT\r\n' >execauto.yqb
  run /usr/bin/time -f %M -o "$out/small"
  expect 0 "$added"
  head -c $((128 << 20)) /dev/zero | tr '\0' H >"$out/huge"
  rm execauto.yqb
  cp "$out/huge" execauto.yqb
  run /usr/bin/time -f %M -o "$out/large"
  expect 0 "$added"
  { printf "$entry"; cat "$out/huge"; } | cmp - execauto.yqb >&2 || fail "the huge line was not copied"
  [ "$(cat "$out/large")" -lt $(($(cat "$out/small") + 1024)) ] ||
    fail "peak memory grew from $(cat "$out/small") KiB to $(cat "$out/large") KiB"
}

# Blocks of bare line feeds are written in pieces up to 64 of them, and
# rewritten the DOS way past that: 32 line feeds are exactly 64 pieces, and a
# whole block of them doubles as it is rewritten. (The sanitized build sees
# a piece or a byte written past its buffer.)
case_blocks_of_line_feeds() {
  for count in 32 33 65536 65537; do
    context="$count line feeds"
    rm -f execauto.yqb
    head -c "$count" /dev/zero | tr '\0' '\n' >execauto.yqb
    run
    expect 0 "$added"
    { printf "$entry"; head -c "$count" /dev/zero | tr '\0' '\n' | sed 's/$/\r/'; } |
      cmp - execauto.yqb >&2 || fail "the line feeds were not copied as CR LF"
  done
}
