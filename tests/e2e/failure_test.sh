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
  needs read_only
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
  printf 'precious' >"$aside/target"
  for kind; do
    context="work file: $kind"
    rm -rf "$work" "$aside/missing"
    case $kind in
    symlink) ln -s "$aside/target" "$work" ;;
    dangling) ln -s "$aside/missing" "$work" ;;
    hardlink) ln "$aside/target" "$work" ;;
    directory) mkdir "$work" && touch "$work/inside" ;;
    fifo) mkfifo "$work" ;;
    esac
    run timeout 10
    expect 1 "$cant_open"
    expect_kept execauto.yqb
    expect_bytes "$aside/target" 'precious'
    [ ! -e "$aside/missing" ] || fail "a file was made through the link"
    case $kind in
    symlink | dangling) [ -L "$work" ] ;;
    hardlink) [ "$(stat -c %h "$work")" = 2 ] ;;
    directory) [ -f "$work/inside" ] ;;
    fifo) [ -p "$work" ] ;;
    esac || fail "the work file was changed"
  done
}

# A work file that is a second link to another file.
case_work_file_hardlink() {
  needs hard_links
  hostile_work_file hardlink
}

# A work file that is a directory.
case_work_file_directory() { hostile_work_file directory; }

# A work file that is a symbolic link, dangling or not, or a FIFO.
case_work_file_symlink_or_fifo() { # posix
  needs symlinks fifos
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
  needs fifos symlinks
  list_not_a_file fifo dangling
}

# A list that its user may not read is reported, not replaced.
case_unreadable_list_as_user() { # posix
  needs owners modes second_user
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
  needs read_only
  printf 'EDIT\r\n' >execauto.yqb
  chmod 444 execauto.yqb
  keep execauto.yqb
  run
  expect_failed "$cant_replace"
  printf 'QUORVANT\r\n' >"$out/mentions"
  rm -f execauto.yqb
  cp "$out/mentions" execauto.yqb
  run
  expect 1 "$already"
}

# A list that is a symbolic link is searched through the link but never replaced.
case_symlink_list() { # posix
  needs symlinks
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
  needs owners modes second_user
  chown nobody .
  printf 'EDIT\r\n' >execauto.yqb
  chmod 666 execauto.yqb
  keep execauto.yqb
  run as_user
  expect_failed "$cant_replace"
}

# A full disk: the new list does not fit beside the old one. The disk is a
# small file system of the kind under test (tmpfs outside the matrix), filled
# but for room enough for the work file and less than the new list.
case_full_disk() { # posix
  needs private_mounts
  head -c $((1 << 20)) /dev/zero | tr '\0' x >"$out/list"
  ON_FS_BASE='' ON_FS_SIZE=least bash "$(dirname "$0")/on_fs.sh" "${E2E_FS:-tmpfs}" bash -c '
    mkdir "$E2E_DIR/d" && cd "$E2E_DIR/d" && cp "$1/list" execauto.yqb || exit
    cp -a execauto.yqb "$1/before" || exit
    head -c 262144 /dev/zero >../room && sync || exit
    cat /dev/zero >../filler 2>/dev/null
    rm ../room && sync || exit
    "$2" >"$1/stdout" 2>"$1/stderr"
    echo $? >"$1/status"
    cp -a . "$1/after"' _ "$out" "$prog" || fail "cannot make a small full file system"
  keep "$out/before"
  status=$(cat "$out/status")
  cd "$out/after" || fail "nothing left"
  expect_failed "$cant_write"
}

# Errors that no set-up makes, injected into one system call each.
case_injected_errors() { # posix
  needs owners modes
  head -c 200000 /dev/zero | tr '\0' '\n' >"$out/list"
  # call error occurrence message
  while read -r call error when message; do
    rm -f execauto.yqb "$work"
    cp "$out/list" execauto.yqb
    chown 1234:5678 execauto.yqb && chmod 640 execauto.yqb
    keep execauto.yqb
    context="$call failing with $error at call $when"
    run_traced -e inject="$call:error=$error:when=$when"
    expect_failed "${!message}"
  done <<'TABLE'
openat EACCES 1 cant_open
flock EIO 1 cant_open
openat EACCES 2 cant_open
newfstatat EIO 1 cant_read
openat EMFILE 3 cant_read
read EIO 1 cant_read
read EIO 3 cant_read
read EIO 6 cant_read
lseek EIO 1 cant_read
write ENOSPC 1 cant_write
write EIO 3 cant_write
fchown EPERM 1 cant_replace
fchmod EPERM 1 cant_replace
fsync EIO 1 cant_write
close EIO 2 cant_write
renameat EIO 1 cant_replace
TABLE
}

# Once the list has been replaced, a failed sync of the directory does not
# undo the success.
case_directory_sync_fails() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  run strace -qq -o /dev/null -e inject=fsync:error=EIO:when=2
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}
