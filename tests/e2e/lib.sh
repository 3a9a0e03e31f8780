# lib.sh - what the end-to-end cases share: the messages, the entry, running
# the program and checking what it left, and what the file system can do.
#
# A case that writes a file anew removes it first. fusefat, given an open with
# O_TRUNC, frees the file's clusters but keeps them in its directory entry:
# the next file to grow takes them too, and the file system is corrupt.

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

# skip REASON: ends the case as skipped (status 77, which CTest counts as a
# skip, never as a pass) and says why.
skip() {
  echo "SKIP: $*"
  exit 77
}

# The file system the case's directory is on, for messages.
file_system() {
  echo "${E2E_FS:-$(stat -f -c %T .)}"
}

# needs CAPABILITY...: skips the case unless the file system of its directory
# (or, for private_mounts, the machine) can do each CAPABILITY, found out by
# trying it there, in a folder of its own beside the directory.
needs() {
  local what why where
  for what; do
    where=$(file_system)
    [ "$what" != private_mounts ] || where="this machine"
    why=$(
      mkdir "$aside/$what" && cd "$aside/$what" || exit
      "can_$what" 2>&1
    ) || skip "no ${what//_/ } here ($where): $why"
    rm -rf "${aside:?}/$what"
  done
}

# can CAPABILITY: whether there is CAPABILITY here, quietly.
can() {
  (needs "$1") >/dev/null
}

# saw WHAT: a try did not hold; says what it found instead.
saw() {
  echo "$*"
  return 1
}

# What each capability is, tried in an empty folder: files keep the owner and
# group they are given; the permission bits they are given; ...
can_owners() {
  touch f && chown 1234:5678 f &&
    { [ "$(stat -c %u:%g f)" = 1234:5678 ] || saw "chown 1234:5678 left $(stat -c %u:%g f)"; }
}
can_modes() {
  touch f && chmod 640 f && { [ "$(stat -c %a f)" = 640 ] || saw "chmod 640 left $(stat -c %a f)"; } &&
    chmod 604 f && { [ "$(stat -c %a f)" = 604 ] || saw "chmod 604 left $(stat -c %a f)"; }
}
# ... a clear owner-write bit, the read-only attribute of DOS;
can_read_only() {
  touch f && chmod a-w f && { [ "$(stat -c %A f | cut -c3)" = - ] || saw "chmod a-w left $(stat -c %A f)"; }
}
can_symlinks() {
  ln -s target link && { [ "$(readlink link)" = target ] || saw "ln -s made $(stat -c %F link)"; }
}
can_hard_links() {
  touch f && ln f g && { [ "$(stat -c %h f)" = 2 ] || saw "ln left $(stat -c %h f) links"; }
}
can_fifos() {
  mkfifo p && { [ -p p ] || saw "mkfifo made $(stat -c %F p)"; }
}
can_acls() {
  touch f && setfacl -m u:1234:r f &&
    { getfacl -cp f | grep -qx 'user:1234:r--' || saw "setfacl left $(getfacl -cp f | tr '\n' ' ')"; }
}
can_xattrs() {
  touch f && setfattr -n user.quorvant -v 1 f &&
    { [ "$(getfattr --only-values -n user.quorvant f)" = 1 ] || saw "setfattr did not hold"; }
}
# ... two names that differ only in case name two files;
can_case_sensitive_names() {
  touch name NAME && { [ "$(ls | wc -l)" = 2 ] || saw "name and NAME are one file"; }
}
# ... or one file, as on FAT;
can_case_insensitive_names() {
  touch name && { [ -e NAME ] || saw "name and NAME are two files"; }
}
# ... text appended to a file stays there;
can_appends() {
  printf a >f && printf b >>f && { [ "$(cat f)" = ab ] || saw "appending left $(cat f)"; }
}
# ... a time of the last change, which setting the time of writing back moves on;
can_change_times() {
  touch f && touch -d 2001-01-01 f &&
    { [ "$(stat -c %Z f)" != "$(stat -c %Y f)" ] || saw "the change time is the time of writing"; }
}
# ... or times in whole seconds only, which then cannot tell an edit apart;
can_whole_second_times() {
  touch f && case $(stat -c %y f) in *.000000000\ *) ;; *) saw "times finer than seconds: $(stat -c %y f)" ;; esac
}
# ... a write lock on a byte range, held through one open file description,
# keeps another from taking it (F_OFD_SETLK is 37 on Linux);
can_byte_range_locks() {
  touch f && perl -MFcntl -e '
    open(my $one, ">>", "f") && open(my $two, ">>", "f") or die "open: $!\n";
    my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($one, 37, $lock) or die "F_OFD_SETLK: $!\n";
    fcntl($two, 37, $lock) and die "a second F_OFD_SETLK took the same range\n";
    $!{EAGAIN} || $!{EACCES} or die "F_OFD_SETLK: $!\n";'
}
# ... an ordinary user can make files in a directory given to it, reached by
# its whole path as the cases reach their files (a folder above may be closed
# to other users, as root's home is);
can_second_user() {
  local err
  mkdir u && chown 65534:65534 u &&
    { err=$(as_user touch "$PWD/u/f" 2>&1) || saw "nobody cannot make $PWD/u/f: $err"; }
}
# ... and, of the machine, a mount namespace of its own for a mount that
# nobody else sees; unshare makes / private in it, so / must be a mount point.
can_private_mounts() {
  unshare --mount --propagation private true ||
    saw "run the tests as root where / is a mount point (in a chroot, bind-mount its folder onto itself before entering it)"
}

# as_user COMMAND...: runs COMMAND as the ordinary user nobody.
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# LeakSanitizer, in a sanitized build, cannot work in a traced process. A
# traced run that hangs is stopped after 30 s, with status 124.
strace() {
  type -P strace >/dev/null || fail "strace is not installed: apt-get install strace"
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

# when_in CALL COMMAND...: runs COMMAND once the run traced by run_traced has
# entered the system call CALL (strace writes a call's name as the call is
# entered, before any delay it injects), or after 20 s. The trace of a run
# before is removed first, so that only this run's calls count.
when_in() {
  local call=$1 i
  shift
  for i in $(seq 400); do
    grep -q "^$call(" "$out/trace" 2>/dev/null && break
    sleep 0.05
  done
  "$@"
}

# team: two ordinary users in one group, qv-alice and qv-mallory in qv-team,
# made when missing (cases at once take turns at it); sets alice, mallory and
# team to their ids, and as_alice and as_mallory to the command that runs a
# command as each, or skips the case.
team() {
  flock /tmp/.qv-team.lock bash -c '
    getent group qv-team >/dev/null || groupadd qv-team || exit
    for user in qv-alice qv-mallory; do
      id "$user" >/dev/null 2>&1 || useradd -M -N -g qv-team -s /usr/sbin/nologin "$user" || exit
    done' >/dev/null 2>&1 || skip "cannot make the users qv-alice and qv-mallory in the group qv-team"
  team=$(getent group qv-team | cut -d: -f3) alice=$(id -u qv-alice) mallory=$(id -u qv-mallory)
  as_alice=(setpriv --reuid="$alice" --regid="$team" --clear-groups)
  as_mallory=(setpriv --reuid="$mallory" --regid="$team" --clear-groups)
}
