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

# With no list before, the new list has a fresh work file's permissions.
case_new_list_follows_umask() { # posix
  umask 027
  run
  expect 0 "$added"
  [ "$(stat -c %a execauto.yqb)" = 640 ] || fail "the new list has mode $(stat -c %a execauto.yqb)"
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

# execauto.yqb is the list when it exists, whatever else the directory holds.
case_exact_name_first() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  printf 'QUORVANT\r\n' >EXECAUTO.YQB
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  expect_bytes EXECAUTO.YQB 'QUORVANT\r\n'
}

# On a file system that has no owners or modes (FAT through FUSE), the calls
# that would set them fail; where the new list has the list's owner and mode
# already, none is made.
case_no_owner_calls_needed() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  chmod 600 execauto.yqb
  run strace -qq -o /dev/null -e inject=fchown,fchmod:error=ENOSYS
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  # With no list, the mode that such a file system gives every new file is
  # what the new list gets.
  rm execauto.yqb
  run strace -qq -o /dev/null -e inject=fchmod:error=ENOSYS
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"
}

# The new list has the old list's access rights and labels, not what the
# folder gives a new file: none of the folder's default ACL entries, and the
# list's own ACL entries and user attributes.
case_acl_and_attributes_kept() { # posix
  setfacl -d -m u:nobody:rw .
  printf 'EDIT\r\n' >execauto.yqb
  setfacl -b execauto.yqb && chmod 660 execauto.yqb
  run
  expect 0 "$added"
  [ -z "$(getfacl -cs execauto.yqb)" ] || fail "the new list has an ACL: $(getfacl -cs execauto.yqb)"
  ! as_user cat execauto.yqb 2>/dev/null || fail "nobody can read the new list"
  printf 'EDIT\r\n' >execauto.yqb
  setfacl -k . && setfacl -m u:nobody:r,g:nogroup:rw execauto.yqb
  setfattr -n user.label -v blue execauto.yqb
  getfacl -c execauto.yqb >"$out/acl"
  run
  expect 0 "$added"
  getfacl -c execauto.yqb | cmp -s - "$out/acl" || fail "the ACL is $(getfacl -c execauto.yqb)"
  [ "$(getfattr --only-values -n user.label execauto.yqb)" = blue ] || fail "the label is lost"
}

# With no list before, the new list gets what any new file in the folder
# gets: the folder's default ACL, or 0666 less the umask.
case_new_list_as_new_file() { # posix
  setfacl -d -m u:nobody:rw,g::r,o::- .
  touch ref
  run
  expect 0 "$added"
  getfacl -c ref | cmp -s - <(getfacl -c execauto.yqb) ||
    fail "the new list's ACL is $(getfacl -c execauto.yqb), a new file's $(getfacl -c ref)"
}

# What the list carries but the work file cannot take refuses the run; a
# file system without ACLs or extended attributes is no failure when the
# list has none.
case_attributes_not_taken() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  run strace -qq -o /dev/null -e inject=flistxattr,fgetxattr:error=EOPNOTSUPP
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  for kind in acl label; do
    context="list with an $kind"
    printf 'EDIT\r\n' >execauto.yqb
    case $kind in
    acl) setfacl -m u:nobody:r execauto.yqb ;;
    label) setfattr -n user.label -v blue execauto.yqb ;;
    esac
    keep execauto.yqb
    run strace -qq -o /dev/null -e inject=fsetxattr:error=EOPNOTSUPP
    expect 1 "$cant_replace"
    expect_kept execauto.yqb
    expect_no_new_list
  done
}
