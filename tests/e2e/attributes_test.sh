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

# With no list before, the new list has a fresh work file's permissions:
# 0666 less the umask, the usual one and others. The empty work file that the
# next run leaves is open to its owner, under a umask that takes the owner's
# write bit too, and the run after uses it again.
case_new_list_follows_umask() { # posix
  needs modes
  while read -r mask mode; do
    context="umask $mask"
    rm -f execauto.yqb "$work"
    umask "$mask"
    run
    expect 0 "$added"
    [ "$(stat -c %a execauto.yqb)" = "$mode" ] || fail "the new list has mode $(stat -c %a execauto.yqb)"
    run
    expect 1 "$already"
    [ "$(stat -c %a "$work")" = 600 ] || fail "the work file left has mode $(stat -c %a "$work")"
    run
    expect 1 "$already"
  done <<'TABLE'
022 644
027 640
000 666
222 444
TABLE
  # A file system without ACLs has no default ACL to look at.
  context="no ACLs here"
  rm execauto.yqb && umask 022
  run strace -qq -o /dev/null -e inject=getxattr:error=EOPNOTSUPP
  expect 0 "$added"
  [ "$(stat -c %a execauto.yqb)" = 644 ] || fail "the new list has mode $(stat -c %a execauto.yqb)"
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

# execauto.yqb is the list when it exists, whatever else the directory holds,
# even as a link to nothing: then the list cannot be read, and the other name
# is not looked for.
case_exact_name_first() { # posix
  needs case_sensitive_names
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

# A new list whose mode cannot be given (EPERM) is refused where files have
# owners, since the run made the file and owns it; where they have none
# (NTFS through FUSE, and exFAT, which refuses the change so), the file that
# the run made shows as the mount's owner's, and its mode is the mount's:
# the list is added.
case_new_list_mode_refused_to_another_owner() { # posix
  needs second_user
  chmod 777 .
  # Traced from outside (strace would look for the program as nobody, in a
  # build tree that may be closed to them), as as_user runs it.
  run strace -f -qq -o /dev/null -e trace=fchmod -e inject=fchmod:error=EPERM \
    setpriv --reuid=65534 --regid=65534 --clear-groups
  if can owners; then
    expect 1 "$cant_replace"
    expect_no_new_list
  else
    expect 0 "$added"
    expect_bytes execauto.yqb "$entry"
  fi
}

# On a file system that has no owners or modes (FAT through FUSE), the calls
# that would set them fail; where the new list has the list's owner and mode
# already, none is made.
case_no_owner_calls_needed() { # posix
  needs modes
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
  needs acls xattrs second_user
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
  needs acls
  setfacl -d -m u:nobody:rw,g::r,o::- .
  touch ref
  run
  expect 0 "$added"
  getfacl -c ref | cmp -s - <(getfacl -c execauto.yqb) ||
    fail "the new list's ACL is $(getfacl -c execauto.yqb), a new file's $(getfacl -c ref)"
  # The execute permission that mode 0666 lacks goes from the mask where the
  # default ACL has one (a named entry gives it one), else from the group
  # entry; the umask counts for neither.
  umask 022
  while read -r acl; do
    context="default ACL $acl"
    rm ref execauto.yqb && setfacl -k . && setfacl -d -m "$acl" .
    touch ref
    run
    expect 0 "$added"
    getfacl -c ref | cmp -s - <(getfacl -c execauto.yqb) ||
      fail "the new list's ACL is $(getfacl -c execauto.yqb), a new file's $(getfacl -c ref)"
  done <<'TABLE'
u::rwx,g::rwx,o::rx,u:nobody:rwx
u::rwx,g::rwx,o::rx
TABLE
}

# What the list carries but the work file cannot take refuses the run; a
# file system without ACLs or extended attributes is no failure when the
# list has none.
case_attributes_not_taken() { # posix
  needs acls xattrs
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

# Of several names that equal the list's ignoring case, the bytewise least is
# the list, in whatever order the directory lists them: on tmpfs and on ext4,
# each made in turns that list the least name first, in the middle and last.
# The file systems are mounted in a mount namespace of the case's own.
case_least_name_in_any_order() { # posix
  needs private_mounts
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

# execauto.yqb is the list when it exists, even when the listing that looks
# for its spelling fails part way, after another spelling was read: the name
# given is kept, not the one read. The names are set far apart in the listing
# of a tmpfs of the case's own, which lists them in the order they were made
# (or its reverse), so that one read of the directory cannot take both.
case_name_kept_after_listing_error() { # posix
  needs private_mounts
  unshare -m bash -c 'source "$1" && source "$2" && prog=$3 out=$4 && name_kept_after_listing_error' \
    _ "$(dirname "$0")/lib.sh" "${BASH_SOURCE[0]}" "$prog" "$out"
}

name_kept_after_listing_error() {
  mkdir tmpfs && mount -t tmpfs -o size=16m tmpfs tmpfs || fail "cannot mount a tmpfs"
  local first last i
  for first in EXECAUTO.YQB execauto.yqb; do
    last=EXECAUTO.YQB && [ "$first" = EXECAUTO.YQB ] && last=execauto.yqb
    mkdir "tmpfs/$first" && cd "tmpfs/$first" || fail "cannot make a directory"
    printf '%s\r\n' "$first" >"$first"
    for i in $(seq 3000); do : >"f$i"; done
    printf '%s\r\n' "$last" >"$last"
    [ "$(ls -f | grep -ix execauto.yqb | head -1)" = EXECAUTO.YQB ] && break
    cd ../..
  done
  run_traced -v -e trace=getdents64 -e inject=getdents64:error=EIO:when=2
  grep -q '^getdents64(.*(INJECTED)$' "$out/trace" || fail "no error was injected"
  head -1 "$out/trace" | grep -qF 'd_name="EXECAUTO.YQB"' && ! head -1 "$out/trace" | grep -qF 'd_name="execauto.yqb"' ||
    fail "the listing did not stop between the two names"
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'execauto.yqb\r\n'
  expect_bytes EXECAUTO.YQB 'EXECAUTO.YQB\r\n'
}

# Set-id bits are given only to text that nobody else could have written. A
# list of another owner that has them is not replaced: its owner could write
# into the new list between the change of owner, which clears them, and
# their setting. The running user's own list keeps them, and they are set
# before an ACL lets others write: such a write would clear them. No
# capability of a program is ever copied.
case_set_id_bits_and_capabilities() { # posix
  needs owners modes
  # owner:group mode outcome
  while read -r owner mode outcome; do
    context="list $owner $mode"
    rm -f execauto.yqb "$work"
    printf 'EDIT\r\n' >execauto.yqb
    chown "$owner" execauto.yqb && chmod "$mode" execauto.yqb
    setcap cap_net_raw+ep execauto.yqb 2>/dev/null
    keep execauto.yqb
    run
    case $outcome in
    refused)
      expect 1 "$cant_replace"
      expect_kept execauto.yqb
      expect_no_new_list
      ;;
    kept)
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"'EDIT\r\n'
      [ "$(stat -c '%a %u:%g' execauto.yqb)" = "$mode $owner" ] ||
        fail "the new list is $(stat -c '%a %u:%g' execauto.yqb)"
      [ -z "$(getcap execauto.yqb)" ] || fail "a capability was copied: $(getcap execauto.yqb)"
      ;;
    esac
  done <<'TABLE'
65534:5678 2755 refused
65534:5678 4755 refused
65534:65534 6750 refused
0:5678 2755 kept
0:0 4750 kept
0:0 755 kept
65534:5678 755 kept
TABLE

  can acls && can second_user || return 0
  context="list with an ACL that lets nobody write"
  rm -f execauto.yqb "$work"
  printf 'EDIT\r\n' >execauto.yqb
  chown 0:5678 execauto.yqb && chmod 2770 execauto.yqb && setfacl -m u:nobody:rw execauto.yqb
  keep execauto.yqb
  # nobody writes into the work file as soon as they can.
  setpriv --reuid=65534 --regid=65534 --clear-groups timeout 20 \
    sh -c 'until printf X 2>/dev/null >>"$1"; do :; done' _ "$PWD/$work" &
  run strace -qq -o /dev/null -e inject=fchmod,fsetxattr:delay_enter=500000
  kill $(jobs -p) 2>/dev/null
  wait
  # Their text, written once the rights are final, clears the bit: then the
  # run either sees it and is refused, or has replaced the list already.
  if [ "$status" = 1 ]; then
    expect 1 "$cant_replace"
    expect_kept execauto.yqb
  else
    expect 0 "$added"
    [ "$(stat -c %a execauto.yqb)" = 770 ] || expect_bytes execauto.yqb "$entry"'EDIT\r\n'
  fi
}
