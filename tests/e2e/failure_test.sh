# Failures: every one is reported with status 1, leaves the list byte for
# byte as it was and leaves no partial new list behind.

# expect_failed MESSAGE: the last run failed with MESSAGE and changed nothing.
expect_failed() {
  expect 1 "$1"
  expect_kept execauto.yqb
  expect_no_new_list
}

# A read-only work file is not opened, let alone emptied.
case_read_only_work_file() {
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  printf 'old text' >"$work"
  chmod 444 "$work"
  run
  expect 1 "$cant_open"
  expect_kept execauto.yqb
  expect_bytes "$work" 'old text'
}

# hostile_work_file KIND...: a work file of each KIND, not the program's own
# ordinary file, is left as it is, and so is what it points to.
hostile_work_file() {
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  printf 'precious' >"$out/target"
  for kind; do
    context="work file: $kind"
    rm -rf "$work" "$out/missing"
    case $kind in
    symlink) ln -s "$out/target" "$work" ;;
    dangling) ln -s "$out/missing" "$work" ;;
    hardlink) ln "$out/target" "$work" ;;
    directory) mkdir "$work" && touch "$work/inside" ;;
    fifo) mkfifo "$work" ;;
    esac
    run timeout 10
    expect 1 "$cant_open"
    expect_kept execauto.yqb
    expect_bytes "$out/target" 'precious'
    [ ! -e "$out/missing" ] || fail "a file was made through the link"
    case $kind in
    symlink | dangling) [ -L "$work" ] ;;
    hardlink) [ "$(stat -c %h "$work")" = 2 ] ;;
    directory) [ -f "$work/inside" ] ;;
    fifo) [ -p "$work" ] ;;
    esac || fail "the work file was changed"
  done
}

# A work file that is a second link to another file, or a directory.
case_work_file_hardlink_or_directory() { hostile_work_file hardlink directory; }

# A work file that is a symbolic link, dangling or not, or a FIFO.
case_work_file_symlink_or_fifo() { # posix
  hostile_work_file symlink dangling fifo
}

# list_not_a_file KIND...: a list of each KIND exists but is no ordinary file,
# and is not taken for an absent list.
list_not_a_file() {
  for kind; do
    context="list: $kind"
    rm -rf execauto.yqb "$work"
    case $kind in
    directory) mkdir execauto.yqb && touch execauto.yqb/inside ;;
    fifo) mkfifo execauto.yqb ;;
    dangling) ln -s "$out/missing" execauto.yqb ;;
    esac
    run timeout 10
    expect 1 "$cant_read"
    expect_no_new_list
    case $kind in
    directory) [ -f execauto.yqb/inside ] ;;
    fifo) [ -p execauto.yqb ] ;;
    dangling) [ -L execauto.yqb ] ;;
    esac || fail "the list was changed"
  done
}

# A list that is a directory.
case_list_is_directory() { list_not_a_file directory; }

# A list that is a FIFO or a dangling symbolic link.
case_list_fifo_or_dangling_link() { # posix
  list_not_a_file fifo dangling
}

# A list that its user may not read is reported, not replaced.
case_unreadable_list_as_user() { # posix
  chown nobody .
  printf 'EDIT\r\n' >execauto.yqb
  chown nobody execauto.yqb
  chmod 200 execauto.yqb
  keep execauto.yqb
  run as_user
  expect_failed "$cant_read"
}

# A read-only list is searched but not replaced, even by the superuser.
case_read_only_list() {
  printf 'EDIT\r\n' >execauto.yqb
  chmod 444 execauto.yqb
  keep execauto.yqb
  run
  expect_failed "$cant_replace"
  printf 'QUORVANT\r\n' >"$out/mentions"
  cp "$out/mentions" execauto.yqb
  run
  expect 1 "$already"
}

# A list that is a symbolic link is searched through the link but never replaced.
case_symlink_list() { # posix
  printf 'EDIT\r\n' >"$out/real"
  ln -s "$out/real" execauto.yqb
  keep execauto.yqb
  run
  expect_failed "$cant_replace"
  [ -L execauto.yqb ] || fail "the link was replaced"
  expect_bytes "$out/real" 'EDIT\r\n'
  printf 'QUORVANT\r\n' >"$out/real"
  run
  expect 1 "$already"
}

# A list whose owner the user cannot give to the new list is not replaced.
case_owner_not_kept() { # posix
  chown nobody .
  printf 'EDIT\r\n' >execauto.yqb
  chmod 666 execauto.yqb
  keep execauto.yqb
  run as_user
  expect_failed "$cant_replace"
}

# A full disk: the new list does not fit beside the old one.
case_full_disk() { # posix
  head -c 40000 /dev/zero | tr '\0' x >"$out/list"
  keep "$out/list"
  unshare -m bash -c '
    mount -t tmpfs -o size=64k tmpfs "$1" && cd "$1" || exit
    cp "$2/list" execauto.yqb
    "$3" >"$2/stdout" 2>"$2/stderr"
    echo $? >"$2/status"
    cp -a . "$2/after"' _ "$PWD" "$out" "$prog" || fail "cannot mount a small file system"
  status=$(cat "$out/status")
  cd "$out/after" || fail "nothing left"
  expect_failed "$cant_write"
}

# Errors that no set-up makes, injected into one system call each.
case_injected_errors() { # posix
  head -c 200000 /dev/zero | tr '\0' '\n' >"$out/list"
  # call error occurrence message
  while read -r call error when message; do
    cp "$out/list" execauto.yqb
    chown 1234:5678 execauto.yqb && chmod 640 execauto.yqb
    rm -f "$work"
    keep execauto.yqb
    context="$call failing with $error at call $when"
    run_traced -e inject="$call:error=$error:when=$when"
    expect_failed "${!message}"
  done <<'TABLE'
openat EACCES 1 cant_open
fcntl EIO 1 cant_open
openat EACCES 2 cant_open
newfstatat EIO 4 cant_read
openat EMFILE 3 cant_read
read EIO 1 cant_read
read EIO 3 cant_read
read EIO 5 cant_read
lseek EIO 1 cant_read
write ENOSPC 1 cant_write
write EIO 3 cant_write
fchown EPERM 1 cant_replace
flistxattr EIO 1 cant_replace
fchmod EPERM 1 cant_replace
fsync EIO 1 cant_write
renameat EIO 1 cant_replace
TABLE
}

# A list that cannot be mapped into memory is searched by reading it, and a
# read that fails then is reported like any other.
case_list_not_mapped() { # posix
  head -c 300000 /dev/zero | tr '\0' x >"$out/list"
  cp "$out/list" execauto.yqb
  run_traced -e inject=mmap:error=ENODEV
  expect 0 "$added"
  { printf "$entry"; cat "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list was not copied"
  cp "$out/list" execauto.yqb
  keep execauto.yqb
  run_traced -e inject=mmap:error=ENODEV -e inject=pread64:error=EIO:when=2
  expect_failed "$cant_read"
}

# Once the list has been replaced, a failed sync of the directory does not
# undo the success.
case_directory_sync_fails() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  run strace -qq -o /dev/null -e inject=fsync:error=EIO:when=2
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# A list that is, or leads to, the work file is refused before the work file
# is touched: the text in it is kept.
case_list_leads_to_work_file() { # posix
  ln -s "$work" execauto.yqb
  printf 'EDIT\r\n' >"$work"
  run
  expect 1 "$cant_open"
  expect_bytes "$work" 'EDIT\r\n'
  [ -L execauto.yqb ] || fail "the link was replaced"
  rm "$work"
  run
  expect 1 "$cant_open"
  expect_files execauto.yqb
}

# A file size limit and a closed standard output are failures of a write,
# not the end of the run: the status is the run's own.
case_signals_do_not_end_the_run() { # posix
  head -c 100000 /dev/zero | tr '\0' x >execauto.yqb
  keep execauto.yqb
  run bash -c 'ulimit -f 50 && exec "$0"'
  expect_failed "$cant_write"
  printf 'EDIT\r\n' >execauto.yqb
  { sleep 0.2 && "$prog"; echo $? >"$out/status"; } | true
  [ "$(cat "$out/status")" = 0 ] || fail "status $(cat "$out/status") with standard output closed"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# A work file that can be neither renamed nor removed is emptied: no copy of
# the new list stays behind.
case_failed_rename_leaves_no_copy() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  run strace -qq -o /dev/null -e inject=renameat:error=EPERM -e inject=unlinkat:error=EPERM
  expect_failed "$cant_replace"
  [ -f "$work" ] || fail "no work file left to empty"
}
