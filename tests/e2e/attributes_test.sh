# The new list keeps what the old one was: its permissions, owner and name.

# The new list has the old list's permission bits, owner and group.
case_mode_and_owner_kept() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  chown 1234:5678 execauto.yqb
  chmod 640 execauto.yqb
  run
  expect 0 "$added"
  [ "$(stat -c '%a %u %g' execauto.yqb)" = '640 1234 5678' ] ||
    fail "the new list is $(stat -c '%a %u %g' execauto.yqb)"
}

# With no list before, the new list has a fresh work file's permissions:
# 0666 less the umask, the usual one and others.
case_new_list_follows_umask() { # posix
  while read -r mask mode; do
    context="umask $mask"
    rm -f execauto.yqb
    umask "$mask"
    run
    expect 0 "$added"
    [ "$(stat -c %a execauto.yqb)" = "$mode" ] || fail "the new list has mode $(stat -c %a execauto.yqb)"
  done <<'TABLE'
022 644
027 640
000 666
TABLE
}

# With no execauto.yqb, a list whose name differs only in case is searched
# and replaced under its own name.
case_name_in_other_case() {
  printf 'EDIT\r\n' >EXECAUTO.YQB
  run
  expect 0 "$added"
  expect_bytes EXECAUTO.YQB "$entry"'EDIT\r\n'
  expect_files EXECAUTO.YQB
  keep EXECAUTO.YQB
  run
  expect 1 "$already"
  expect_kept EXECAUTO.YQB
}

# execauto.yqb is the list when it exists, whatever else the directory holds,
# even as a link to nothing: then the list cannot be read, and the other name
# is not looked for.
case_exact_name_first() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  printf 'QUORVANT\r\n' >EXECAUTO.YQB
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_bytes EXECAUTO.YQB 'QUORVANT\r\n'
  rm execauto.yqb
  ln -s "$out/missing" execauto.yqb
  printf 'EDIT\r\n' >EXECAUTO.YQB
  keep EXECAUTO.YQB
  run
  expect 1 "$cant_read"
  expect_kept EXECAUTO.YQB
  expect_no_new_list
  [ -L execauto.yqb ] && [ ! -e "$out/missing" ] || fail "the link was changed"
}

# On a file system that has no owners or modes, the calls that would set them
# fail; where the new list has the list's owner and mode already, none is made.
case_no_owner_calls_needed() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  chmod 644 execauto.yqb
  umask 022
  run strace -qq -o /dev/null -e inject=fchown,fchmod:error=ENOSYS
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# Of several names that equal the list's ignoring case, the bytewise least is
# the list, in whatever order the directory lists them: on tmpfs and on ext4,
# each made in turns that list the least name first, in the middle and last.
# The file systems are mounted in a mount namespace of the case's own.
case_least_name_in_any_order() { # posix
  unshare -m bash -c 'source "$1" && source "$2" && prog=$3 out=$4 && least_name_on_each_file_system' \
    _ "$(dirname "$0")/lib.sh" "${BASH_SOURCE[0]}" "$prog" "$out"
}

least_name_on_each_file_system() {
  truncate -s 8M "$out/ext4" && mkfs.ext4 -q -O ^dir_index "$out/ext4" && mkdir tmpfs ext4 &&
    mount -t tmpfs -o size=1m tmpfs tmpfs && mount -o loop "$out/ext4" ext4 ||
    fail "cannot mount the file systems"
  local fs turn order name listed positions
  for fs in tmpfs ext4; do
    turn=0 positions=
    while read -r order; do
      context="$fs, made in the order $order"
      turn=$((turn + 1))
      mkdir "$fs/$turn" && cd "$fs/$turn" || fail "cannot make a directory"
      for name in $order; do printf '%s\r\n' "$name" >"$name"; done
      listed=$(ls -f | grep -vx -e . -e ..)
      positions+=" $(grep -nx EXECAUTO.YQb <<<"$listed" | cut -d: -f1)"
      run
      expect 0 "$added"
      expect_bytes EXECAUTO.YQb "$entry"'EXECAUTO.YQb\r\n'
      expect_bytes EXECAUTO.yqb 'EXECAUTO.yqb\r\n'
      expect_bytes Execauto.YQB 'Execauto.YQB\r\n'
      expect_files $order
      cd ../..
    done <<'ORDERS'
EXECAUTO.YQb EXECAUTO.yqb Execauto.YQB
EXECAUTO.yqb EXECAUTO.YQb Execauto.YQB
EXECAUTO.yqb Execauto.YQB EXECAUTO.YQb
ORDERS
    context=
    [ "$(tr ' ' '\n' <<<"${positions# }" | sort | tr '\n' ' ')" = '1 2 3 ' ] ||
      fail "$fs listed the least name only at the places$positions"
  done
}
