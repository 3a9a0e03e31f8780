# The new list keeps what the old one was: its permissions, owner and name.

# The new list has the old list's permission bits, owner and group.
case_mode_and_owner_kept() { # posix
  needs owners modes
  printf 'EDIT\r\n' >execauto.yqb
  chown 1234:5678 execauto.yqb
  chmod 640 execauto.yqb
  run
  expect 0 "$added"
  [ "$(stat -c '%a %u %g' execauto.yqb)" = '640 1234 5678' ] ||
    fail "the new list is $(stat -c '%a %u %g' execauto.yqb)"
}

# With no list before, the new list has a fresh work file's permissions.
case_new_list_follows_umask() { # posix
  needs modes
  umask 027
  run
  expect 0 "$added"
  [ "$(stat -c %a execauto.yqb)" = 640 ] || fail "the new list has mode $(stat -c %a execauto.yqb)"
}

# With no execauto.yqb, a list whose name differs only in case is searched
# and replaced under its own name. Where names differ only in case name one
# file, as on FAT, the new list keeps the name as the directory holds it.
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

# execauto.yqb is the list when it exists, whatever else the directory holds.
case_exact_name_first() { # posix
  needs case_sensitive_names
  printf 'EDIT\r\n' >execauto.yqb
  printf 'QUORVANT\r\n' >EXECAUTO.YQB
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_bytes EXECAUTO.YQB 'QUORVANT\r\n'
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
