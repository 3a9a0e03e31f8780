# Each system call that a run makes on the list, the work file or the
# directory, failed or killed in turn: the list is afterwards exactly the old
# one or exactly the new one, a failure is never reported as success, and a
# plain run after it puts everything right.

# set_up LIST: the list before each run is LIST (none, or a list of several
# read blocks), owned by someone else, with permissions of its own, where the
# file system has owners and modes; elsewhere it has what the file system
# gives every file.
set_up() {
  case $1 in
  none) rm -f "$out/old" ;;
  blocks) for i in $(seq 20000); do printf 'C:\\TOOLS\\PROGRAM%05d.EXE\r\n' "$i"; done >"$out/old" ;;
  esac
  { printf "$entry"; [ ! -e "$out/old" ] || cat "$out/old"; } >"$out/new"
  owned=no
  if can owners && can modes; then owned=yes; fi
  restore
  [ ! -e execauto.yqb ] || attributes=$(stat -c '%a %u %g' execauto.yqb)
}

restore() {
  rm -rf execauto.yqb "$work"
  if [ -e "$out/old" ]; then
    cp "$out/old" execauto.yqb || fail "cannot copy the list"
    if [ "$owned" = yes ]; then
      chown 1234:5678 execauto.yqb && chmod 640 execauto.yqb || fail "cannot set the list's owner"
    fi
  fi
}

# is_list WHICH: the list is exactly the old or the new one, attributes included.
is_list() {
  if [ "$1" = old ] && [ ! -e "$out/old" ]; then
    [ ! -e execauto.yqb ] && [ ! -L execauto.yqb ]
  elif [ "$1" = old ] || [ -e "$out/old" ]; then
    cmp -s "$out/$1" execauto.yqb && [ "$(stat -c '%a %u %g' execauto.yqb)" = "$attributes" ]
  else
    cmp -s "$out/$1" execauto.yqb
  fi
}

# calls: each call of a plain run on the list as "NAME N", the Nth of its name.
calls() {
  restore
  run_traced
  expect 0 "$added"
  sed -nE 's/^([a-z0-9_]+)\(.*/\1/p' "$out/trace" | awk '{ print $1, ++n[$1] }'
}

errors_for() {
  case $1 in
  write | writev) echo ENOSPC EIO ;;
  open | openat) echo EACCES EMFILE EIO ;;
  *) echo EIO ;;
  esac
}

# recovers: a plain run now adds the entry or refuses, as the list calls for.
recovers() {
  if is_list new; then
    run
    expect 1 "$already"
  else
    run
    expect 0 "$added"
  fi
  is_list new || fail "a plain run afterwards left a wrong list"
  expect_no_new_list
}

fault_sweep() {
  set_up "$1"
  calls >"$out/calls"
  [ -s "$out/calls" ] || fail "no calls traced"
  while read -r call n; do
    for error in $(errors_for "$call"); do
      context="$1: $call $n failing with $error"
      restore
      run_traced -e inject="$call:error=$error:when=$n"
      case $status in
      0)
        is_list new || fail "success reported, but the list is not the new one"
        [ ! -e "$work" ] || fail "the work file is left beside the new list"
        ;;
      1)
        is_list old || fail "failure reported, but the list has changed"
        expect_no_new_list
        grep -qxF -e "$cant_open"$'\r' -e "$cant_read"$'\r' -e "$cant_write"$'\r' \
          -e "$cant_replace"$'\r' "$out/stdout" && [ "$(wc -l <"$out/stdout")" = 1 ] ||
          fail "printed $(cat "$out/stdout")"
        ;;
      2)
        # Replaced, but not known to be on the disk.
        is_list new || fail "status 2, but the list is not the new one"
        [ ! -e "$work" ] || fail "the work file is left beside the new list"
        grep -qxF "$cant_write"$'\r' "$out/stdout" && [ "$(wc -l <"$out/stdout")" = 1 ] ||
          fail "printed $(cat "$out/stdout")"
        ;;
      *) fail "status $status" ;;
      esac
      recovers
    done
  done <"$out/calls"
}

crash_sweep() {
  set_up "$1"
  calls >"$out/calls"
  while read -r call n; do
    context="$1: killed at $call $n"
    restore
    run_traced -e inject="$call:signal=KILL:when=$n"
    [ "$status" = 137 ] || fail "status $status, not killed"
    is_list old || is_list new || fail "the list is neither the old nor the new one"
    recovers
  done <"$out/calls"
}

# A failure in any call, on a list of several blocks.
case_fault_sweep_list() { # posix heavy
  fault_sweep blocks
}

# A failure in any call, with no list.
case_fault_sweep_no_list() { # posix heavy
  fault_sweep none
}

# A kill at any call, on a list of several blocks.
case_crash_sweep_list() { # posix heavy
  crash_sweep blocks
}

# A kill at any call, with no list.
case_crash_sweep_no_list() { # posix heavy
  crash_sweep none
}

# The new list is on disk before it takes the list's name, and the name is on
# disk before success is reported: the renamed file is synced again (FAT
# writes its directory entry with it) and so is the directory.
case_durability() { # posix
  printf 'EDIT\r\n' >execauto.yqb
  run strace -qq -o "$out/trace" -y -e trace=fsync,renameat,renameat2,rename,write "$prog"
  expect 0 "$added"
  grep -nE '^fsync\([0-9]+<.*/(\$temp\$\.\$\$\$|execauto\.yqb)>\) += 0|^rename|^fsync\([0-9]+<'"$PWD"'>\) += 0|^write\(1' \
    "$out/trace" | cut -d'(' -f1 | cut -d: -f2 | tr '\n' ' ' >"$out/order"
  [ "$(cat "$out/order")" = 'fsync renameat fsync fsync write ' ] ||
    fail "calls in the order $(cat "$out/order")"
}
