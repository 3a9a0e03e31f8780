# lib.sh - what the end-to-end cases share: the messages, the entry, running
# the program and checking what it left.

added="An entry for QUORVANT has been added to EXECAUTO.YQB."
already="There is already an entry in EXECAUTO.YQB for QUORVANT."
cant_open="Can't open the work file."
cant_read="Can't read EXECAUTO.YQB."
cant_write="Can't write the work file."
cant_replace="Can't replace EXECAUTO.YQB."
work='$temp$.$$$'
# The entry as printf writes it.
entry='QUORVANT\r\nNON\r\n1\r\n\r\n\r\n'

# fail MESSAGE: ends the case; a loop over cases sets context to say which.
fail() {
  echo "FAIL: ${context:+$context: }$*" >&2
  exit 1
}

# run [COMMAND...]: runs the program, through COMMAND when one is given,
# keeping its status, standard output and standard error.
run() {
  "$@" "$prog" >"$out/stdout" 2>"$out/stderr"
  status=$?
}

# expect STATUS MESSAGE: the last run ended with STATUS, printed MESSAGE as
# one CR LF line and nothing on standard error.
expect() {
  [ "$status" = "$1" ] || fail "status $status, expected $1; printed: $(cat "$out/stdout")"
  printf '%s\r\n' "$2" | cmp -s - "$out/stdout" ||
    fail "printed $(od -c "$out/stdout" | head -3), expected '$2' CR LF"
  [ ! -s "$out/stderr" ] || fail "standard error: $(cat "$out/stderr")"
}

# expect_bytes FILE FORMAT [ARG...]: FILE holds exactly what printf FORMAT writes.
expect_bytes() {
  local file=$1
  shift
  # shellcheck disable=SC2059
  printf "$@" | cmp - "$file" >&2 || fail "$file differs from the expected bytes"
}

# keep FILE: remembers FILE's bytes and attributes for expect_kept.
keep() {
  cp -a "$1" "$out/kept" && stat -c '%f %u %g' "$1" >"$out/kept.stat"
}

# expect_kept FILE: FILE is byte for byte and attribute for attribute as kept.
expect_kept() {
  cmp "$out/kept" "$1" >&2 || fail "$1 has changed"
  stat -c '%f %u %g' "$1" | cmp -s - "$out/kept.stat" || fail "$1's attributes have changed"
}

# expect_no_new_list: the work file is gone or empty.
expect_no_new_list() {
  if [ -e "$work" ] || [ -L "$work" ]; then
    [ -f "$work" ] && [ ! -L "$work" ] && [ ! -s "$work" ] ||
      fail "the work file is left with $(stat -c '%F, %s bytes' "$work")"
  fi
}

# expect_files NAME...: the directory holds exactly these names.
expect_files() {
  local want got
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  got=$(LC_ALL=C ls -A | LC_ALL=C sort)
  [ "$want" = "$got" ] || fail "the directory holds: $got"
}

# as_user COMMAND...: runs COMMAND as the ordinary user nobody.
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# LeakSanitizer, in a sanitized build, cannot work in a traced process. A
# traced run that hangs is stopped after 30 s, with status 124.
strace() {
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 30 strace "$@"
}

# run_traced STRACE-OPTION...: runs the program under strace, tracing only the
# calls on the list, the work file and the directory. strace matches a name
# given relative only against relative names, and a file descriptor only
# against an absolute name, so each name is given both ways.
run_traced() {
  run strace -qq -o "$out/trace" -P execauto.yqb -P "$PWD/execauto.yqb" \
    -P "$work" -P "$PWD/$work" -P . -P "$PWD" "$@"
  sed -i '/^strace: Requested path/d' "$out/stderr"
}
