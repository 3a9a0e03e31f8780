# shellcheck shell=sh
# shares_guest.sh NODE,SHARE,EXPORT[,TRACE[,LEASES[,OPTIONS]]] - what a guest of the shares cases does, sourced
# by shares_init. It joins QEMU's user network, whose gateway 10.0.2.2 is the
# loopback of the host's namespace where the servers run, mounts SHARE (nfs3,
# nfs40, nfs41, smb3; nfs40names is nfs40) on /mnt as machine NODE, and then reads commands from
# the console. Every answer is a line "vm: ..." that the host reads:
#   basic DIR          the basic cases in /mnt/DIR;
#   prep DIR KIND      makes /mnt/DIR with a list of KIND (absent, plain,
#                      mentions, empty, other_case, or stale: plain beside
#                      the empty work file that a run before left, or reset:
#                      what a reset of an earlier DOS version left);
#   look DIR           looks at the names in /mnt/DIR, as a listing does;
#   race DIR N         N runs at once in /mnt/DIR, each answering "said"
#                      (with yes, traced: the last calls of a run that
#                      neither adds nor finds the entry; with kernel, the
#                      calls that failed in the round, and what the SMB
#                      client did);
#   run DIR            one run, with the seconds it took;
#   check DIR KIND     the list left in DIR, against what KIND must become;
#   hold DIR SECONDS   takes the lock of a work file and keeps it that long;
#   stall DIR SECONDS  starts a run that keeps the lock that long once it
#                      has it, beside a work file from before, and says so
#                      ("stalled holds"), then what it said ("stalled said");
#   save DIR           saves the plain list and runs at once;
#   read DIR           has another program hold the list in DIR open;
#   unread             ends that program;
#   hidden DIR         one run beside a work file from before, with /proc
#                      hidden, as in a container without it;
#   cut DIR            a run killed as it starts its second rename, and the
#                      files it left ("cut");
#   late DIR           starts a run held for 8 s as it starts its renames,
#                      and cuts the machine off the network;
#   edit DIR           writes the list in DIR anew by hand;
#   back               joins the network again, and says what that run said.
IFS=, read -r node share export trace leases options <<EOT
$1
EOT
lists=/vm/lists
work='$temp$.$$$'
server=10.0.2.2

hostname "$node"
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
# Each machine is its own NFSv4 client to the server, though both come from
# the same address.
echo "$node" >/sys/module/nfs/parameters/nfs4_unique_id
mkdir -p /run /var/lib/nfs/sm /var/lib/nfs/sm.bak
case $share in
  nfs3)
    # The kernel's lock client asks the local statd, through rpcbind, to
    # watch the server.
    printf 'root:x:0:0::/:/bin/sh\n_rpc:x:0:0::/run/rpcbind:/bin/sh\nstatd:x:0:0::/var/lib/nfs:/bin/sh\n' >/etc/passwd
    printf 'root:x:0:\n' >/etc/group
    mkdir -p /run/rpcbind
    rpcbind -f -w 2>&1 | sed 's/^/vm: rpcbind /' &
    sleep 1
    rpc.statd -F --no-notify 2>&1 | sed 's/^/vm: statd /' &
    sleep 1
    mount.nfs $server:"$export" /mnt -o vers=3,proto=tcp,mountproto=tcp ;;
  nfs40 | nfs40names) mount.nfs $server:/export /mnt -o vers=4.0,proto=tcp ;;
  nfs41) mount.nfs $server:/export /mnt -o vers=4.1,proto=tcp ;;
  smb3)
    # With no, the client asks for no leases (nor oplocks) on files.
    [ "$leases" != no ] || echo N >/sys/module/cifs/parameters/enable_oplocks
    # OPTIONS are more mount options, joined by + (a comma would end them).
    mount -t cifs //$server/share /mnt \
    -o "ip=$server,unc=\\\\$server\\share,username=root,password=quorvant,vers=3,uid=0,gid=0${options:+,$(echo "$options" | tr + ,)}" ;;
esac
if grep -q ' /mnt ' /proc/mounts; then
  echo "vm: mounted $(grep ' /mnt ' /proc/mounts)"
else
  echo "vm: FAIL cannot mount $share"
  dmesg | tail -n 20 | sed 's/^/vm: dmesg /'
fi

hash_of() { # FILE: its SHA-256, or "absent"
  if [ -e "$1" ]; then sha256sum <"$1" | cut -d' ' -f1; else echo absent; fi
}
list_here() { ls -a | grep -ix 'execauto\.yqb' | head -n1; }
run() {
  said=$(add-quorvant 2>&1)
  status=$?
  said=$(echo "$said" | tr -d '\r')
}
# One run, traced with yes: the last calls of one that fails.
run_traced() {
  if [ "$trace" = yes ]; then
    said=$(strace -v -o /tmp/trace.run -e trace=file,desc add-quorvant 2>&1)
    status=$?
    said=$(echo "$said" | tr -d '\r')
    [ $status = 0 ] || [ "$said" = "$already" ] || tail -n 24 /tmp/trace.run | sed "s/^/vm: trace run /"
  else
    run
  fi
}
failures=0
check() { # NAME CONDITION...
  name=$1
  shift
  if "$@"; then :; else
    echo "vm: FAIL $node $name: $* (said '$said', status $status, files: $(ls -a | tr '\n' ' '))"
    failures=$((failures + 1))
  fi
}
same() { [ "$(hash_of "$1")" = "$(hash_of "$2")" ]; }
added='An entry for QUORVANT has been added to EXECAUTO.YQB.'
already='There is already an entry in EXECAUTO.YQB for QUORVANT.'
cant_replace="Can't replace EXECAUTO.YQB."
case_dir() { mkdir -p "$1/$2" && cd "$1/$2" || exit 1; }

do_basic() { # DIR
  base=/mnt/$1
  case_dir "$base" present
  cp $lists/plain.old execauto.yqb
  run
  check present [ "$said" = "$added" ] && check present [ $status = 0 ]
  check present same execauto.yqb $lists/plain.new
  check present [ ! -e "$work" ]
  case_dir "$base" absent
  run
  check absent [ "$said" = "$added" ] && check absent [ $status = 0 ]
  check absent same "$(list_here)" $lists/entry.new
  check absent [ "$(ls -a | grep -v '^\.nfs' | wc -l)" = 3 ]
  # CIFS without the Unix extensions shows every file with the mount's mode.
  [ "$share" = smb3 ] || check absent_mode [ "$(stat -c %a execauto.yqb)" = 644 ]
  # Folders whose names differ in case alone would be one on SMB, and the
  # client would take that for a hard link to a folder and give up the
  # server's inode numbers.
  n=0
  for spelling in QUORVANT quorvant QuOrVaNt; do
    n=$((n + 1))
    case_dir "$base" "mentions.$n"
    printf 'REM %s\r\nC:\\DOS\\X.EXE\r\n\032' "$spelling" >execauto.yqb
    cp execauto.yqb ../before
    run
    check mentions [ "$said" = "$already" ] && check mentions [ $status = 1 ]
    check mentions same execauto.yqb ../before
  done
  case_dir "$base" other_case
  cp $lists/plain.old ExecAuto.YQB
  run
  check other_case [ "$said" = "$added" ] && check other_case [ $status = 0 ]
  check other_case same "$(list_here)" $lists/plain.new
  case_dir "$base" stale_work_file
  cp $lists/plain.old execauto.yqb
  printf 'half a list from a run that was cut' >"$work"
  run
  check stale_work_file [ "$said" = "$added" ] && check stale_work_file [ $status = 0 ]
  check stale_work_file same execauto.yqb $lists/plain.new
  check stale_work_file [ ! -e "$work" ]
  cd / || exit 1
  echo "vm: basic $node failures $failures"
}

prep() { # DIR KIND
  mkdir -p "/mnt/$1" && cd "/mnt/$1" || exit 1
  case $2 in
    plain) cp $lists/plain.old execauto.yqb ;;
    mentions) printf 'REM quorvant\r\n\032' >execauto.yqb ;;
    empty) : >execauto.yqb ;;
    other_case) cp $lists/plain.old ExecAuto.YQB ;;
    stale) cp $lists/plain.old execauto.yqb && : >"$work" ;;
    # What a reset of an earlier DOS version left: the old list aside, the
    # new one in the work file.
    reset) cp $lists/plain.old '$temp$.old' && cp $lists/plain.new "$work" ;;
  esac
  cd / || exit 1
}

check_list() { # DIR KIND
  cd "/mnt/$1" || exit 1
  case $2 in
    absent) want=$lists/entry.new ;;
    plain | other_case | stale | reset) want=$lists/plain.new ;;
    mentions) want=none ;;
    empty) want=$lists/empty.new ;;
  esac
  name=$(list_here)
  if [ "$want" = none ] || same "$name" "$want"; then text=ok; else text=wrong; fi
  # A run that finds the entry leaves its work file empty, as on any disk.
  if [ -e "$work" ] && [ ! -s "$work" ]; then empty_work=yes; else empty_work=no; fi
  echo "vm: list $text mode $(stat -c %a "$name") files $(ls -a | grep -vxF -e . -e .. -e "$work" | tr '\n' ' ')$([ -e "$work" ] && [ $empty_work = no ] && echo "$work")"
  cd / || exit 1
}

race() { # DIR N
  cd "/mnt/$1" || exit 1
  i=0 pids=
  [ "$trace" != kernel ] || : >/sys/kernel/tracing/trace
  while [ $i -lt "$2" ]; do
    if [ "$trace" = yes ]; then
      # Timed, with the time each call took, and each run of tries at the
      # lock as its first and last; those that add are shown too.
      (said=$(strace -tt -T -v -o /tmp/trace.$i -e trace=file,desc add-quorvant 2>&1); status=$?
        said=$(echo "$said" | tr -d '\r'); echo "vm: said $status $said"
        [ "$said" = "$already" ] ||
          sed -E 's/^([^ ]*) (.*) <([0-9.]*)>$/\1 <\3> \2/' /tmp/trace.$i |
          awk '{ call = $0; sub(/^[^ ]* [^ ]* /, "", call) }
            call == last { held = $0; next }
            { if (held != "") print held; held = ""; print; last = call }
            END { if (held != "") print held }' |
          cut -c1-220 | tail -n 60 | sed "s/^/vm: trace $i /") &
    else
      (run; echo "vm: said $status $said") &
    fi
    pids="$pids $!"
    i=$((i + 1))
  done
  # A run still there after 60 s, far past its bound, is shown as the
  # kernel sees it: where it waits, and its kernel stack.
  (sleep 60
    for p in $(pidof add-quorvant); do
      echo "vm: stuck run $p in $(cat /proc/$p/wchan 2>/dev/null)"
      sed "s/^/vm: stuck run $p /" /proc/$p/stack 2>/dev/null
    done
    [ "$trace" != kernel ] || client_trace | tail -n 100 | sed "s/^/vm: stuck client /"
    # Traced, the calls that each such run made last.
    for t in $(grep -L '+++ exited' /tmp/trace.* 2>/dev/null); do
      tail -n 4 "$t" | cut -c1-220 | sed "s|^|vm: stuck trace ${t#/tmp/trace.} |"
    done) &
  watch=$!
  # Not a bare wait: rpcbind and statd run in the background too.
  for pid in $pids; do wait "$pid"; done
  kill $watch 2>/dev/null
  [ "$trace" != kernel ] || failed_calls | tail -n 300 | sed "s/^/vm: failed /"
  cd / || exit 1
}

# With kernel, the runs' failed calls and what the SMB client does, from
# the kernel's own trace points, which leave the runs' timing as it is. The
# tries at the lock that are refused are left out: they are many, and the
# wait's own.
if [ "$trace" = kernel ]; then
  t=/sys/kernel/tracing
  mount -t tracefs nodev $t
  echo 32768 >$t/buffer_size_kb
  echo 'ret < 0' >$t/events/raw_syscalls/sys_exit/filter
  echo 1 >$t/events/raw_syscalls/sys_exit/enable
  if [ -d $t/events/cifs ]; then
    echo 1 >$t/events/cifs/enable
    for e in smb3_cmd_enter smb3_cmd_done smb3_cmd_err; do echo 'cmd != 10' >$t/events/cifs/$e/filter; done
    for e in smb3_lock_enter smb3_lock_done smb3_lock_err smb3_enter smb3_exit_done smb3_exit_err; do
      echo 0 >$t/events/cifs/$e/enable
    done
  fi
fi
client_trace() { grep -v -e '^#' -e sys_exit /sys/kernel/tracing/trace | cut -c1-240; }
failed_calls() {
  grep -v '^#' /sys/kernel/tracing/trace | grep -E 'add-quorvant|cifsd|kworker' |
    grep -E 'sys_exit|_err|lease|oplock' | grep -v -e 'NR 72 = -1[13]$' -e 'cmd=10 ' | cut -c1-240
}

stty -echo 2>/dev/null
echo "vm: ready"
while read -r command a b; do
  case $command in
    basic) do_basic "$a" ;;
    prep) prep "$a" "$b" ;;
    race) race "$a" "$b" ;;
    run)
      cd "/mnt/$a" || exit 1
      start=$(date +%s)
      run_traced
      echo "vm: said $status $said after $(($(date +%s) - start))"
      cd / ;;
    check) check_list "$a" "$b" ;;
    hold)
      cd "/mnt/$a" || exit 1
      : >"$work"
      chmod 600 "$work"
      flock -x "$work" sh -c "echo 'vm: holding'; sleep $b" &
      cd / ;;
    stall)
      cd "/mnt/$a" || exit 1
      [ -e "$work" ] || : >"$work"
      # Its first fcntl is its first try at the lock, which nobody holds.
      (said=$(strace -o /dev/null -e trace=fcntl -e inject=fcntl:delay_exit=$((b * 1000000)):when=1 \
        add-quorvant 2>&1)
        echo "vm: stalled said $? $(echo "$said" | tr -d '\r')") &
      i=0
      while [ $i -lt 100 ] && ! grep -q ' 2147483646 2147483646$' /proc/locks; do sleep 0.1; i=$((i + 1)); done
      echo "vm: stalled holds $(grep -c ' 2147483646 2147483646$' /proc/locks)"
      cd / ;;
    read)
      cd "/mnt/$a" || exit 1
      sleep 100000 <execauto.yqb &
      echo $! >/tmp/reader
      cd / ;;
    cut)
      cd "/mnt/$a" || exit 1
      strace -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL:when=2 \
        add-quorvant >/dev/null 2>&1
      echo "vm: cut $? $(ls -a | grep -vxF -e . -e .. | LC_ALL=C sort | tr '\n' ' ')"
      cd / ;;
    late)
      # A run held at its first rename while the machine is cut off.
      cd "/mnt/$a" || exit 1
      rm -f /tmp/late /tmp/late.status
      (strace -o /dev/null -e trace=renameat2 -e inject=renameat2:delay_enter=8000000:when=1 \
        add-quorvant >/tmp/late 2>&1; echo $? >/tmp/late.status) &
      sleep 1
      ip link set eth0 down
      cd / ;;
    edit)
      printf 'EDIT\r\n' >"/mnt/$a/execauto.yqb" ;;
    back)
      ip link set eth0 up
      while [ ! -e /tmp/late.status ]; do sleep 0.2; done
      echo "vm: said $(cat /tmp/late.status) $(tr -d '\r' </tmp/late)" ;;
    look)
      ls -la "/mnt/$a" >/dev/null
      stat -c %n "/mnt/$a/\$temp\$.old" >/dev/null 2>&1 ;;
    hidden)
      cd "/mnt/$a" || exit 1
      [ -e "$work" ] || : >"$work"
      mount -t tmpfs none /proc
      start=$(date +%s)
      run
      took=$(($(date +%s) - start))
      umount /proc
      echo "vm: said $status $said after $took"
      cd / ;;
    unread)
      kill "$(cat /tmp/reader)"
      sleep 1 ;;
    save)
      mkdir -p "/mnt/$a" && cd "/mnt/$a" || exit 1
      cp $lists/plain.old execauto.yqb
      run
      echo "vm: said $status $said"
      cd / ;;
    end) break ;;
  esac
  echo "vm: done $command"
done </dev/console
cd / && umount /mnt
