#!/bin/bash
# shares.sh SHARE ROUNDS - the program from two machines on one network
# share: SHARE is nfs3, nfs40, nfs41 or smb3, or nfs40names: NFSv4.0 from a
# server that gives owners as names, which the guests cannot map (the
# program's answers there are a case of their own). The servers (servers.sh) run in
# a network namespace of this test's own, with loopback alone; two guests of
# Debian's 6.1 kernel, its own NFS and CIFS clients, reach them through QEMU's
# user network inside that namespace. The cases: the basic ones from each
# machine; a list changed on one machine and run on the other; ROUNDS rounds
# of 8 runs on each machine at once, on every kind of list; a lock held on
# one machine and a run on the other; on SMB a list saved just before the
# run; and last a machine cut off while it holds the lock, and the other's
# next run. Prints the round's counts as a line "table: ...". With
# VM_TRACE=yes the runs of the race are traced, and the last calls of those
# that neither add nor find the entry are on the guests' consoles (with
# VM_TRACE=server, only what the SMB server holds during each round; with
# VM_TRACE=kernel, the calls that failed in each round and what the SMB
# client did, from the guests' kernel trace points, which leave the runs'
# timing as it is). VM_CAPTURE=FILE writes what passes to and from the SMB
# server to FILE, for tcpdump or tshark to read. With
# VM_SMB_LEASES=no the SMB client asks for no leases; VM_SMB_OPTIONS gives it
# more mount options, joined by + (closetimeo=0+cache=none); with
# VM_SMB_SERVER_LEASES=no the server grants no leases or oplocks;
# VM_SMB_LOG_LEVEL sets the server's log level (servers/samba/log.*).
source "$(dirname "$0")/lib.sh"
share=$1 rounds=$2
series=6.1
vm_guest $series
bash "$vm_here/build_shares.sh" "$VM_CACHE" >&2
stop=$VM_SCRATCH/shares-top
mkdir -p "$stop/vm/lists"
cp "$vm_here/shares_init" "$stop/init" && chmod 755 "$stop/init"
cp "$vm_here/shares_guest.sh" "$stop/vm/"
: >"$VM_SCRATCH/empty.old"
new_text "$VM_SCRATCH/empty.old" "$stop/vm/lists/empty.new"
(cd "$stop" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$VM_SCRATCH/shares-top.cpio"
cat "$VM_CACHE/$series/shares.cpio" "$VM_SCRATCH/shares-top.cpio" >>"$VM_SCRATCH/initrd-$series.cpio"

[ "$share" != nfs40names ] || export VM_NUMERIC_OWNERS=false
ns=add-quorvant-shares-$$
srv=$VM_SCRATCH/servers
mkdir -p "$srv"
declare -A qemu=() to=()
cleanup() {
  local g
  for g in "${!qemu[@]}"; do kill -KILL "${qemu[$g]}" 2>/dev/null || true; done
  [ -z "${capture:-}" ] || kill "$capture" 2>/dev/null || true
  [ -z "${servers:-}" ] || { kill "$servers" 2>/dev/null || true; wait "$servers" 2>/dev/null || true; }
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
# A test that is stopped still removes its namespace and guests.
trap 'exit 143' TERM INT
ip netns add "$ns"
ip -n "$ns" link set lo up
# A session of their own: smbd ends by signalling its process group.
setsid ip netns exec "$ns" bash "$vm_here/servers.sh" "$srv" >"$srv/log" 2>&1 &
servers=$!
if [ -n "${VM_CAPTURE:-}" ]; then
  ip netns exec "$ns" tcpdump -U -i lo -s 600 -w "$VM_CAPTURE" tcp port 445 2>/dev/null &
  capture=$!
fi
for ((i = 0; i < 600; i++)); do [ -e "$srv/ready" ] && break; sleep 0.1; done
[ -e "$srv/ready" ] || { cat "$srv/log" "$srv/ganesha.log" >&2; echo "the servers did not start" >&2; exit 1; }

# A guest's console is its log; what the host asks goes to it through a FIFO.
boot() { # NAME
  local log=$VM_SCRATCH/$1.console
  mkfifo "$VM_SCRATCH/$1.in"
  vm_qemu $series "$1,$share,$srv/export,${VM_TRACE:-no},${VM_SMB_LEASES:-yes},${VM_SMB_OPTIONS:-}"
  qemu_command+=(-netdev user,id=net0 -device virtio-net-pci,netdev=net0)
  ip netns exec "$ns" "${qemu_command[@]}" <"$VM_SCRATCH/$1.in" >"$log" 2>&1 &
  qemu[$1]=$!
  exec {fd}>"$VM_SCRATCH/$1.in"
  to[$1]=$fd
}
# Waits until the guest's console has COUNT lines that start with TEXT.
await() { # NAME TEXT COUNT SECONDS
  local i log=$VM_SCRATCH/$1.console
  for ((i = 0; i < $4 * 10; i++)); do
    [ "$(grep -c "^$2" "$log" 2>/dev/null | tr -d '\r')" -ge "$3" ] && return 0
    grep -q '^vm: end\|Kernel panic' "$log" && break
    sleep 0.1
  done
  cat "$log" >&2
  echo "guest $1 never said '$2' ($3 times)" >&2
  exit 1
}
asked=0
ask() { # NAME LINE: waits for its answer
  local done
  done=$(grep -c '^vm: done' "$VM_SCRATCH/$1.console" | tr -d '\r' || true)
  echo "$2" >&"${to[$1]}"
  await "$1" 'vm: done' $((done + 1)) 300
}
# The answers of a guest after its line number FROM.
said_since() { tail -n +"$2" "$VM_SCRATCH/$1.console" | tr -d '\r' | sed -n 's/^vm: said //p'; }
lines() { wc -l <"$VM_SCRATCH/$1.console"; }
# Asks a guest LINE, and sets answer to its answers to it. Not in a
# subshell: a guest that never answers ends the test.
answer_to() { # NAME LINE
  local from
  from=$(lines "$1")
  ask "$1" "$2"
  answer=$(said_since "$1" "$from")
}
# Sets list to what machine a finds in DIR against what KIND must become, a
# line "vm: list ...", the mode as on a file system that keeps modes (CIFS
# without the Unix extensions shows every file with the mount's).
list_left() { # DIR KIND
  local from
  from=$(lines a)
  ask a "check $1 $2"
  list=$(tail -n +"$from" "$VM_SCRATCH/a.console" | tr -d '\r' | grep '^vm: list')
  [ "$share" != smb3 ] || list=${list/mode 755/mode 644}
  list=${list% }
}

failures=0
fail() { echo "FAIL $share: $*" >&2; failures=$((failures + 1)); }
added='An entry for QUORVANT has been added to EXECAUTO.YQB.'
already='There is already an entry in EXECAUTO.YQB for QUORVANT.'
cant_open="Can't open the work file."

boot a
boot b
await a 'vm: ready' 1 300
await b 'vm: ready' 1 300
for g in a b; do
  grep -q '^vm: FAIL' "$VM_SCRATCH/$g.console" && { cat "$VM_SCRATCH/$g.console" >&2; exit 1; }
done

# Owners that the clients cannot map: every file shows as nobody's, so a run
# takes every work file for another user's. A run alone adds; of runs at
# once, the one that makes the work file adds, and the others do not wait for
# it: they answer "Can't open the work file." (or find the entry, once it is
# there). Never two add.
if [ "$share" = nfs40names ]; then
  ask a "prep names absent"
  answer_to a "run names"
  [[ "$answer" = "0 $added after "* ]] || fail "names: a said $answer"
  ask a "prep names.race plain"
  from_a=$(lines a) from_b=$(lines b)
  ask a "race names.race 8" &
  ask b "race names.race 8"
  wait $!
  answers=$( (said_since a "$from_a"; said_since b "$from_b"))
  echo "names: $(sort <<<"$answers" | uniq -c | tr '\n' ';')"
  n_added=$(grep -cxF "0 $added" <<<"$answers" || true)
  n_known=$(grep -cxF -e "0 $added" -e "1 $already" -e "1 $cant_open" <<<"$answers" || true)
  [ "$n_added" = 1 ] && [ "$n_known" = 16 ] ||
    fail "names: runs at once said $(sort <<<"$answers" | uniq -c | tr '\n' ';')"
  list_left names.race plain
  [[ "$list" = "vm: list ok "* ]] || fail "names: $list"
  echo "$share: $failures failures"
  [ "$failures" = 0 ]
  exit
fi

# The basic cases, from both machines at once, each in a folder of its own.
ask a "basic basic.a" &
ask b "basic basic.b"
wait $!
for g in a b; do
  grep '^vm: FAIL' "$VM_SCRATCH/$g.console" >&2 && fail "the basic cases on $g"
  grep -q "^vm: basic $g failures 0" "$VM_SCRATCH/$g.console" || fail "the basic cases on $g did not end"
done

# A list made on one machine, run on the other, and run again on the first.
ask a "prep cross plain"
answer_to b "run cross"
[[ "$answer" = "0 $added"* ]] || fail "cross: b said $answer"
answer_to a "run cross"
[[ "$answer" = "1 $already"* ]] || fail "cross: a said $answer"

# The race: 8 runs on each machine at once, exactly one of them adds.
kinds=(absent plain mentions empty other_case stale)
declare -A count=([added]=0 [already]=0 [cant_open]=0 [other]=0)
for ((round = 0; round < rounds; round++)); do
  kind=${kinds[round % ${#kinds[@]}]}
  ask a "prep race.$round $kind"
  from_a=$(lines a) from_b=$(lines b)
  ask a "race race.$round 8" &
  asking=$!
  # Traced on SMB (or with VM_TRACE=server alone, which leaves the runs
  # untraced), what the server holds 15 s into the round, when runs still
  # wait: its open files, locks and leases.
  if [ "${VM_TRACE:-no}" != no ] && [ "$share" = smb3 ]; then
    (sleep 15 && ip netns exec "$ns" smbstatus -s "$srv/smb.conf" -L -B 2>&1 |
      sed "s/^/smbstatus round $round: /" >&2) &
  fi
  ask b "race race.$round 8"
  wait $asking
  answers=$( (said_since a "$from_a"; said_since b "$from_b"))
  n_added=$(grep -cxF "0 $added" <<<"$answers" || true)
  n_already=$(grep -cxF "1 $already" <<<"$answers" || true)
  n_cant=$(grep -cxF "1 $cant_open" <<<"$answers" || true)
  n_all=$(grep -c . <<<"$answers" || true)
  count[added]=$((count[added] + n_added)) count[already]=$((count[already] + n_already))
  count[cant_open]=$((count[cant_open] + n_cant))
  count[other]=$((count[other] + n_all - n_added - n_already - n_cant))
  want=1
  [ "$kind" = mentions ] && want=0
  if [ "$n_all" != 16 ] || [ "$n_added" != "$want" ] || [ "$n_already" != $((16 - want)) ]; then
    fail "race round $round ($kind): $(sort <<<"$answers" | uniq -c | tr '\n' ';')"
  fi
  list_left "race.$round" "$kind"
  case $kind in
    absent | empty) [[ "$list" = "vm: list ok mode 644 files execauto.yqb" ]] ;;
    other_case) [[ "$list" = "vm: list ok mode 644 files ExecAuto.YQB" ]] ;;
    *) [[ "$list" = "vm: list ok mode 644 files execauto.yqb" ]] ;;
  esac || fail "race round $round ($kind): $list"
done
echo "table: $share | $rounds | $((16 * rounds)) | ${count[added]} | ${count[already]} | ${count[cant_open]} | ${count[other]}"

# A lock held on one machine for 5 s: the other's run waits for it, and adds.
ask a "prep held plain"
ask a "hold held 5"
await a 'vm: holding' 1 60
answer_to b "run held"
[[ "$answer" = "0 $added after "* ]] && [ "${answer##* }" -ge 2 ] || fail "held: b said $answer"

# Runs of one machine may share the client's handle on the work file, and so
# its lock on the server: a run that waits beside the holder there must not
# let go of it, or the other machine's run would take its turn at once.
ask a "prep shared mentions"
ask a "stall shared 10"
await a 'vm: stalled holds' 1 60
ask a "run shared" &
asking=$!
sleep 1
answer_to b "run shared"
wait $asking
[[ "$answer" = "1 $already after "* ]] && [ "${answer##* }" -ge 4 ] || fail "shared handle: b said $answer"
await a 'vm: stalled said' 1 60
grep -q "^vm: stalled said 1 $already" "$VM_SCRATCH/a.console" || fail "shared handle: the holder said $(grep '^vm: stalled said' "$VM_SCRATCH/a.console")"

# A list that another program on the machine holds open is replaced, and
# stays the new one once that program closes it.
ask a "prep open plain"
ask a "read open"
answer_to a "run open"
[[ "$answer" = "0 $added after "* ]] || fail "open list: a said $answer"
ask a "unread"
list_left open plain
[ "$list" = "vm: list ok mode 644 files execauto.yqb" ] || fail "open list: $list"

# On SMB the list goes aside before the work file takes its name: a run cut
# between the two leaves the old list aside and the new one in the work
# file, which the next run puts in the list's place.
if [ "$share" = smb3 ]; then
  ask a "prep between plain"
  from=$(lines a); ask a "cut between"
  left=$(tail -n +"$from" "$VM_SCRATCH/a.console" | tr -d '\r' | sed -n 's/^vm: cut //p')
  [ "${left% }" = "137 \$temp\$.\$\$\$ \$temp\$.old" ] || fail "cut between the renames: $left"
  answer_to b "run between"
  [[ "$answer" = "1 $already after "* ]] || fail "after the cut: b said $answer"
  list_left between plain
  [ "$list" = "vm: list ok mode 644 files execauto.yqb" ] || fail "after the cut: $list"
fi

# A run whose lock the server gives away while its machine is cut off (on
# SMB, once Samba's process for that machine ends), and whose renames then
# go out after the other machine has added, or edited the list by hand:
# they move that list aside, and the run must neither remove it nor say
# that it added.
if [ "$share" = smb3 ]; then
  for meanwhile in adds edits; do
    ask a "prep late.$meanwhile plain"
    ask a "late late.$meanwhile"
    sleep 1
    # Only a's run has a file of the folder open: its Samba process ends.
    ip netns exec "$ns" smbstatus -s "$srv/smb.conf" -L 2>/dev/null | awk "/late.$meanwhile\\// {print \$1}" |
      grep -E '^[0-9]+$' | sort -u | xargs -r kill -KILL
    case $meanwhile in
      adds)
        answer_to b "run late.$meanwhile"
        [[ "$answer" = "0 $added after "* ]] || fail "late rename: b said $answer"
        answer_to b "run late.$meanwhile"
        kept=$VM_SCRATCH/top/vm/lists/plain.new
        ;;
      edits)
        ask b "edit late.$meanwhile"
        kept=$VM_SCRATCH/edit
        printf 'EDIT\r\n' >"$kept"
        ;;
    esac
    answer_to a "back"
    [ "$answer" = "1 Can't replace EXECAUTO.YQB." ] || fail "late rename after b $meanwhile: a said $answer"
    there=$srv/smb/late.$meanwhile
    cmp -s "$there/execauto.yqb" "$kept" || cmp -s "$there/\$temp\$.old" "$kept" ||
      fail "late rename after b $meanwhile: b's list is lost: $(ls -la "$there" | tr '\n' ' ')"
  done
fi

# What a reset of an earlier DOS version left, looked at from one machine
# and put right by the other's run: the first machine's next run finds the
# entry, though its client saw the old list aside a moment before.
ask b "prep reset reset"
ask a "look reset"
answer_to b "run reset"
[[ "$answer" = "1 $already after "* ]] || fail "reset put right: b said $answer"
answer_to a "run reset"
[[ "$answer" = "1 $already after "* ]] || fail "after the reset was put right: a said $answer"
list_left reset reset
[ "$list" = "vm: list ok mode 644 files execauto.yqb" ] || fail "reset put right: $list"

# Without /proc (a container without it) a run beside a work file from
# before still takes its turn at once.
ask a "prep hidden mentions"
answer_to a "hidden hidden"
[[ "$answer" = "1 $already after "* ]] && [ "${answer##* }" -le 5 ] || fail "without /proc: a said $answer"

# A list saved on the share just before the run is replaced.
if [ "$share" = smb3 ]; then
  for g in a b; do
    answer_to $g "save saved.$g"
    [ "$answer" = "0 $added" ] || fail "saved on $g: said $answer"
  done
fi

# A machine cut off while it holds the lock: the other's next run answers
# within the bound of its wait, whatever the protocol does with the lock.
ask a "prep cut plain"
ask a "hold cut 1000"
await a 'vm: holding' 2 60
kill -KILL "${qemu[a]}"
unset 'qemu[a]'
answer_to b "run cut"
echo "cut off: $share: the next run said $answer s"
case $answer in
  "0 $added after "* | "1 $cant_open after "*) [ "${answer##* }" -le 40 ] || fail "cut off: the run waited too long: $answer" ;;
  *) fail "cut off: $answer" ;;
esac
# The client gives up the server's inode numbers when two names lead to one
# folder; every check of which file a name leads to then goes by its own.
[ "$share" != smb3 ] || ! grep -h 'Autodisabling the use of server inode numbers' "$VM_SCRATCH"/[ab].console ||
  fail "a client gave up the server's inode numbers"
echo "$share: $failures failures"
[ "$failures" = 0 ]
