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

# A sparse list is searched without reading its holes, which would fill them
# through a mapping on tmpfs, and take the time of its length: on a tmpfs of
# 8 MiB, a list of 1 GiB, nearly all hole, takes no more room after the run
# than before, and the search reads its data alone. A hole between two parts
# of the word parts it, as NUL bytes do; that run then cannot write the
# 1 GiB copy.
case_sparse_list_keeps_its_space() { # posix
  needs private_mounts
  # data before the hole, data at the end of the list (- for none), status, message
  while read -r before after want message; do
    context="a hole after '$before' before '$after'"
    unshare --mount --propagation private bash -c '
      mount -t tmpfs -o size=8m none "$1" && cd "$1" || exit
      # The data before the hole ends where the page does, and a hole starts.
      printf "%b" "$2" >before && truncate -s 1G execauto.yqb &&
        dd if=before of=execauto.yqb bs=1 seek=$((4096 - $(stat -c %s before))) conv=notrunc status=none &&
        rm before &&
        { [ "$3" = - ] || printf "%b" "$3" | dd of=execauto.yqb bs=1 seek=$((1 << 30)) conv=notrunc status=none; } || exit
      cp --sparse=always execauto.yqb "$5/before" && df --output=used . | tail -1 >"$5/used" || exit
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 60 \
        strace -qq -o "$5/trace" -e trace=pread64 -P execauto.yqb -P "$PWD/execauto.yqb" "$4" \
        >"$5/stdout" 2>"$5/stderr"
      echo $? >"$5/status"
      df --output=used . | tail -1 >>"$5/used"
      cmp execauto.yqb "$5/before"' _ "$aside" "$before" "$after" "$prog" "$out" ||
      fail "cannot set up the sparse list, or it changed"
    status=$(cat "$out/status")
    sed -i '/^strace: Requested path/d' "$out/stderr"
    expect "$want" "${!message}"
    [ "$(sort -u "$out/used" | wc -l)" = 1 ] || fail "the space used went from $(tr '\n' ' ' <"$out/used")"
    # The search reads the page before the hole and the one after, no more.
    [ "$(grep -c '^pread64' "$out/trace")" -le 2 ] || fail "the search read $(grep -c '^pread64' "$out/trace") blocks"
  done <<'TABLE'
C:\\TOOLS\\A.EXE\r\n C:\\QV\\QUORVANT.EXE\r\n 1 already
QUOR VANT\r\n 1 cant_write
C:\\TOOLS\\A.EXE\r\n - 1 cant_write
TABLE
}

# Errors that no set-up makes, injected into one system call each.
case_injected_errors() { # posix
  needs owners modes
  head -c 400000 /dev/zero | tr '\0' '\n' >"$out/list"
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
fcntl EIO 1 cant_open
openat EACCES 2 cant_open
newfstatat EIO 1 cant_read
openat EMFILE 3 cant_read
read EIO 1 cant_read
read EIO 3 cant_read
read EIO 5 cant_read
lseek EIO 1 cant_read
lseek EIO 2 cant_read
lseek EIO 3 cant_read
write ENOSPC 1 cant_write
write EIO 3 cant_write
fchown EPERM 1 cant_replace
flistxattr EIO 1 cant_replace
fchmod EPERM 1 cant_replace
fsync EIO 1 cant_write
renameat EIO 1 cant_replace
TABLE
}

# only_descriptors LIMIT COMMAND...: runs COMMAND with no descriptors open but
# the standard three, and with LIMIT as the number of descriptors it may have.
# LeakSanitizer, in a sanitized build, needs descriptors beyond the limit.
only_descriptors() (
  for fd in /proc/self/fd/*; do
    fd=${fd##*/} && [ "$fd" -le 2 ] || [ ! -e "/proc/self/fd/$fd" ] || exec {fd}>&-
  done
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 exec prlimit --nofile="$1" "${@:2}"
)

# When the directory cannot be read to look for the list under another case
# of its name, the list cannot be read: it is neither taken for absent nor
# given a second list beside it. The directory cannot be read with too few
# descriptors left (each limit fails until one is enough), or by an error.
case_directory_not_listed() { # posix
  needs case_sensitive_names
  printf 'EDIT\r\n' >EXECAUTO.YQB
  keep EXECAUTO.YQB
  local limit message listing_failed=no
  for limit in 4 5 6 7 8 9 10; do
    context="at most $limit descriptors"
    run only_descriptors "$limit"
    [ ! -e execauto.yqb ] || fail "a second list was made"
    [ "$status" = 0 ] && break
    message=$cant_read
    grep -qxF "$cant_open"$'\r' "$out/stdout" && message=$cant_open
    expect 1 "$message"
    [ "$message" = "$cant_read" ] && listing_failed=yes
    expect_kept EXECAUTO.YQB
    expect_no_new_list
  done
  expect 0 "$added"
  expect_bytes EXECAUTO.YQB "$entry"'EDIT\r\n'
  expect_files EXECAUTO.YQB
  [ "$listing_failed" = yes ] || fail "no limit stopped the reading of the directory"

  for when in 1 2; do
    context="getdents64 failing at call $when"
    printf 'EDIT\r\n' >EXECAUTO.YQB
    run_traced -e inject="getdents64:error=EIO:when=$when"
    [ ! -e execauto.yqb ] || fail "a second list was made"
    expect 1 "$cant_read"
    expect_kept EXECAUTO.YQB
    expect_no_new_list
    grep -q '^getdents64(.*(INJECTED)$' "$out/trace" || fail "no error was injected"
  done
}

# The search reads the list in blocks of 64 KiB: a read cut short by a
# signal (EINTR) is made again, at any block and at the last; a last block of
# one byte is searched, the word split across it; a failed read is reported.
case_search_reads_blocks() { # posix
  # bytes of x, then this, an injection into the search's reads, status, message
  while read -r size tail inject want message; do
    context="$size bytes, then '$tail', $inject"
    rm -f execauto.yqb
    { head -c "$size" /dev/zero | tr '\0' x; printf '%s' "$tail"; } >"$out/list"
    cp "$out/list" execauto.yqb
    keep execauto.yqb
    run_traced -e inject="pread64:$inject"
    [ "$status" != 124 ] || fail "the run did not end"
    [ "$want" = 0 ] || { expect_failed "${!message}" && continue; }
    expect 0 "$added"
    { printf "$entry"; cat "$out/list"; } | cmp - execauto.yqb >&2 || fail "the list was not copied"
  done <<'TABLE'
300000 - error=EINTR:when=1 0 added
300000 - error=EINTR:when=5 0 added
300000 - error=EINTR:when=1+2 0 added
65529 QUORVANT error=EINTR:when=2 1 already
65530 QUORVAN error=EINTR:when=2 0 added
0 Q error=EINTR:when=1 0 added
300000 - error=EIO:when=2 1 cant_read
300000 - error=EIO:when=3 1 cant_read
TABLE
}

# Once the list has been replaced, a failed sync of the renamed file or of
# the directory leaves the new list in the folder but perhaps not on the
# disk: neither success nor status 1, which leaves the list as it was.
case_sync_after_rename_fails() { # posix
  for when in 2 3; do
    rm -f execauto.yqb # each round starts from a file of its own
    printf 'EDIT\r\n' >execauto.yqb
    run strace -qq -o /dev/null -e inject=fsync:error=EIO:when=$when
    expect 2 "$cant_write"
    expect_bytes execauto.yqb "$entry"'EDIT\r\n'
    [ ! -e "$work" ] || fail "the work file stayed"
    run
    expect 1 "$already"
  done
}

# A list that is, or leads to, the work file is refused before the work file
# is touched: the text in it is kept.
case_list_leads_to_work_file() { # posix
  needs symlinks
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
  rm execauto.yqb
  printf 'EDIT\r\n' >execauto.yqb
  { sleep 0.2 && "$prog"; echo $? >"$out/status"; } | true
  [ "$(cat "$out/status")" = 0 ] || fail "status $(cat "$out/status") with standard output closed"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# A work file that cannot be renamed is removed. One that cannot be removed
# either is left as it is, never emptied through the run's descriptor, which
# by then may be the list's file: the next run replaces it.
case_failed_rename_leaves_no_copy() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  keep execauto.yqb
  run strace -qq -o /dev/null -e inject=renameat:error=EPERM
  expect_failed "$cant_replace"
  expect_files execauto.yqb
  run strace -qq -o "$out/trace" -e trace=ftruncate,renameat,unlinkat -e inject=renameat:error=EPERM \
    -e inject=unlinkat:error=EPERM
  expect 1 "$cant_replace"
  expect_kept execauto.yqb
  [ -f "$work" ] || fail "the work file was removed, though its removal failed"
  ! grep -q '^ftruncate' "$out/trace" || fail "the work file was emptied through the descriptor"
  run
  expect 0 "$added"
  expect_bytes execauto.yqb "$entry"'EDIT\r\n'
}

# With no list before, a new list that cannot be given what a new file in the
# folder gets is not put in place: its mode (under umask 022, which asks for
# a call), the folder's default ACL, or the look at that ACL failing.
case_new_list_rights_not_given() { # posix
  needs modes acls
  umask 022
  # default-ACL call error
  while read -r acl call error; do
    context="default ACL $acl, $call failing with $error"
    rm -f "$work" && setfacl -k .
    [ "$acl" = none ] || setfacl -d -m "$acl" .
    run strace -qq -o "$out/trace" -e trace="$call" -e inject="$call:error=$error"
    expect 1 "$cant_replace"
    expect_files
    grep -q "^$call(.*(INJECTED)\$" "$out/trace" || fail "no error was injected"
  done <<'TABLE'
none fchmod EIO
u::rwx,g::rx,o::rx getxattr EIO
u::rwx,g::rx,o::rx fsetxattr EIO
TABLE
}

# With no list before, a file system whose renaming cannot refuse to replace
# (EINVAL; glibc gives a system without it, ENOSYS, as EINVAL) has the name
# looked at just before a plain rename: a list made meanwhile is refused,
# not overwritten. Any other error of that renaming fails the run.
case_rename_that_cannot_refuse_to_replace() { # posix
  # error whether a list is made meanwhile, outcome
  while read -r error made outcome; do
    context="renameat2 failing with $error, list made meanwhile: $made"
    rm -f execauto.yqb "$work"
    local delay=
    if [ "$made" = yes ]; then
      rm -f "$out/trace"
      when_in renameat2 sh -c 'printf "SAVED\r\n" >execauto.yqb' &
      delay=:delay_exit=1500000
    fi
    run_traced -e inject="renameat2:error=$error$delay"
    wait
    grep -q '^renameat2(.*(INJECTED' "$out/trace" || fail "no error was injected"
    case $outcome in
    added)
      expect 0 "$added"
      expect_bytes execauto.yqb "$entry"
      expect_files execauto.yqb
      ;;
    refused)
      expect 1 "$cant_replace"
      expect_no_new_list
      if [ "$made" = yes ]; then expect_bytes execauto.yqb 'SAVED\r\n'; else [ ! -e execauto.yqb ] || fail "a list was made"; fi
      ;;
    esac
  done <<'TABLE'
EINVAL no added
ENOSYS no added
EIO no refused
EEXIST no refused
EINVAL yes refused
TABLE
}
