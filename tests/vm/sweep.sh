#!/bin/bash
# sweep.sh FS SIZE CUTS - cuts the power of a guest CUTS times while it runs
# the program on a list of SIZE (small 1 KiB, medium 1 MiB, large 8 MiB) on
# the kernel's driver for FS, and checks each cut disk in a second guest.
# The cuts are spread over the run and over the 8 s after its message. A cut
# before the message must leave the old list or the new one, a cut after it
# the new one; so must the file system's repair; and the next run must
# answer rightly on either. VM_CUT_WRITES (below) cuts at disk writes of
# QEMU's instead (CUTS is then not used); VM_OTHER_FILES=N puts N other
# files in the folder after the list.
source "$(dirname "$0")/lib.sh"
fs=$1 size=$2 cuts=$3 others=${VM_OTHER_FILES:-0}
series=$(series_of "$fs")
vm_guest "$series"
lists=$VM_SCRATCH/top/vm/lists
old=$(hash_file "$lists/$size.old") new=$(hash_file "$lists/$size.new")
after_span=8
added='An entry for QUORVANT has been added to EXECAUTO.YQB.'
already='There is already an entry in EXECAUTO.YQB for QUORVANT.'
cant_read="Can't read EXECAUTO.YQB."

# Waits until LOG has a line that starts with TEXT; fails after 300 s.
wait_for() { # LOG TEXT
  local i
  for ((i = 0; i < 30000; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# Linux's ntfs3 keeps no journal, and writes the folder's index entry of a
# renamed file before the file's own record. A cut between the two leaves the
# list's name in the folder over the record of the work file, which still
# bears the work file's name: ntfs3 then finds the list by its name only after
# a listing of the folder has read that record, until the next mount, and can
# neither rename nor remove it. Whether DISK is so, with the new text in that
# record (read with ntfs-3g's tools, which follow the index).
ntfs3_name_unwritten() { # DISK
  local copy=$VM_SCRATCH/ntfs3.img record
  cp "$1" "$copy" && ntfsfix "$copy" >/dev/null 2>&1 || return 1
  record=$(ntfsinfo -f -F /execauto.yqb "$copy" 2>/dev/null | sed -n 's/^[[:space:]]*Filename:[[:space:]]*//p')
  [ "$record" = "'\$temp\$.\$\$\$'" ] &&
    [ "$(ntfscat -f "$copy" /execauto.yqb 2>/dev/null | sha256sum | cut -d' ' -f1)" = "$new" ]
}

# Boots the cut guest and cuts its power at QEMU's Nth write of the disk
# (cut_at_write.c; none for N 0, which logs the writes), with one thread for
# its disk writes, so that exactly the first N-1 land. A cut that comes after
# the message comes at the end of the span after it.
cut_at_write() { # N
  qemu_command+=(-object main-loop,id=writes,thread-pool-min=1,thread-pool-max=1)
  rm -f "$VM_SCRATCH/writes.log"
  LD_PRELOAD=$shim CUT_AT=$1 CUT_LOG=$VM_SCRATCH/writes.log "${qemu_command[@]}" >"$log" 2>&1 </dev/null &
  qemu=$!
  local said_at=
  ran_at=
  while kill -0 "$qemu" 2>/dev/null; do
    [ -n "$ran_at" ] || ! grep -q '^vm: run' "$log" || ran_at=$EPOCHREALTIME
    if [ -z "$said_at" ]; then
      grep -q '^vm: said' "$log" && said_at=$EPOCHREALTIME
    elif awk "BEGIN { exit !($EPOCHREALTIME > $said_at + $after_span) }"; then
      break
    fi
    sleep 0.005
  done
  said_at_time=$said_at
}

# Sums and comparisons of seconds with fractions.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Boots the cut guest and cuts its power at a time: the first round times the
# run and cuts at the end of the span after its message; then one round in
# two cuts within the run and a little past it, the others over the span.
cut_in_time() {
  "${qemu_command[@]}" >"$log" 2>&1 </dev/null &
  qemu=$!
  wait_for "$log" 'vm: run' || { cat "$log"; echo "the guest never ran the program" >&2; exit 1; }
  start=$EPOCHREALTIME
  if [ -z "$run_time" ]; then
    # The first round times the run, and cuts at the end of the span after.
    wait_for "$log" 'vm: said' || { cat "$log"; exit 1; }
    run_time=$(calc "$EPOCHREALTIME - $start")
    delay=$(calc "$run_time + $after_span")
  elif ((round % 2)); then
    # Within the run, and a little past it.
    delay=$(calc "$run_time * 1.2 * (int($round / 2) + 0.5) / int(($cuts + 1) / 2)")
  else
    delay=$(calc "$run_time + $after_span * ($round / 2) / int($cuts / 2)")
  fi
  target=$(calc "$start + $delay")
  while awk "BEGIN { exit !($EPOCHREALTIME < $target) }"; do sleep 0.005; done
}

failures=0 run_time=
declare -A counts=()
# VM_CUT_WRITES="N..." cuts at those writes of QEMU's in place of the timed
# cuts, one round each; VM_CUT_WRITES=run at each write of the run and at the
# first after its message, counted in a first run that is not cut.
if [ -n "${VM_CUT_WRITES:-}" ]; then
  shim=$VM_SCRATCH/cut_at_write.so
  cc -O2 -shared -fPIC -o "$shim" "$(dirname "$0")/cut_at_write.c" -ldl
  if [ "$VM_CUT_WRITES" = run ]; then
    vm_qemu "$series" "cut,$fs,$size,$others" "file=$VM_SCRATCH/count.img,format=raw,cache=none"
    make_image "$fs" "$VM_SCRATCH/count.img"
    log=$VM_SCRATCH/count.console
    cut_at_write 0
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    [ -n "$ran_at" ] && [ -n "$said_at_time" ] || { cat "$log"; echo "the uncut run did not end" >&2; exit 1; }
    # At most VM_CUT_MOST of them (all by default), spread evenly, the last
    # before the message and the first after it among them.
    VM_CUT_WRITES=$(awk -v from="$ran_at" -v to="$said_at_time" -v most="${VM_CUT_MOST:-0}" '
      $2 > from && $2 < to { if (!first) first = $1; last = $1 }
      END {
        if (!first) exit
        count = last + 2 - first
        if (most < 2 || count <= most) most = count
        for (i = 0; i < most; i++) printf "%d ", first + int(i * (count - 1) / (most - 1) + 0.5)
      }' "$VM_SCRATCH/writes.log")
    [ -n "$VM_CUT_WRITES" ] || { echo "the run wrote nothing to the disk" >&2; exit 1; }
    echo "the run's writes: $VM_CUT_WRITES(the last after the message)"
  fi
  read -r -a cut_writes <<<"$VM_CUT_WRITES"
  cuts=${#cut_writes[@]}
fi
for ((round = 0; round < cuts; round++)); do
  disk=$VM_SCRATCH/cut.img log=$VM_SCRATCH/cut.console
  make_image "$fs" "$disk"
  rm -f "$log" # the last round's, which the wait below must not read
  vm_qemu "$series" "cut,$fs,$size,$others" "file=$disk,format=raw,cache=none"
  if [ -n "${VM_CUT_WRITES:-}" ]; then
    at="write ${cut_writes[round]}"
    cut_at_write "${cut_writes[round]}" 2>/dev/null # the shell's notice of the kill
  else
    cut_in_time
    at="$delay s"
  fi
  kill -KILL "$qemu" 2>/dev/null || true # gone already when cut at a write
  wait "$qemu" 2>/dev/null || true
  # A write before the run is the guest's own putting of the list in place.
  if ! grep -q '^vm: run' "$log"; then
    echo "cut $round at $at, before the run: not counted"
    continue
  fi
  if grep -q '^vm: said' "$log"; then
    said=$(sed -n 's/^vm: said //p' "$log" | tr -d '\r')
    [ "$said" = "0 $added" ] || { cat "$log"; echo "the cut run said: $said" >&2; exit 1; }
    when=after
  else
    when=before
  fi

  rm -f "$VM_SCRATCH"/{as-is,repaired}.qcow2
  qemu-img create -q -f qcow2 -b "$disk" -F raw "$VM_SCRATCH/as-is.qcow2"
  qemu-img create -q -f qcow2 -b "$disk" -F raw "$VM_SCRATCH/repaired.qcow2"
  vm_boot "$VM_SCRATCH/check.console" "$series" "check,$fs,$size" \
    "file=$VM_SCRATCH/as-is.qcow2,format=qcow2" "file=$VM_SCRATCH/repaired.qcow2,format=qcow2" || exit 1
  for how in as-is repaired; do
    line=$(sed -n "s/^vm: look $how //p" "$VM_SCRATCH/check.console" | tr -d '\r')
    read -r _ list _ status _ after _ again _ read_only _ <<<"$line"
    said=${line#* said }
    state=other
    [ "$list" = "$old" ] && state=old
    [ "$list" = "$new" ] && state=new
    files=${line#* files }
    files=${files%% said *}
    if [ "$fs" = ntfs3 ] && [ $when = before ] && [ "$list" = absent ] &&
      [ "$files" = "execauto.yqb " ] && ntfs3_name_unwritten "$disk"; then
      state=new_name_unwritten
    fi
    # Linux's exFAT writes a renamed file's entries before it deletes those
    # of the file it replaces, in another sector: a cut between leaves the
    # old list and the new under one name, the old one found first. The
    # next run refuses such a folder and changes nothing.
    if [ $when = before ] && [ "$files" = "execauto.yqb execauto.yqb " ]; then
      state=two_lists
    fi
    # What the cut left.
    ok=yes
    case $when/$state in
      before/old | before/new | after/new) ;;
      # The new list, which the next run reads after its listing of the
      # folder, and which stays so until the volume is mended.
      before/new_name_unwritten) ;;
      before/two_lists) ;;
      *) ok=no ;;
    esac
    # What the next run answered, and left.
    next=yes
    case $state in
      old) [ "$said" = "$added" ] && [ "$status" = 0 ] || next=no ;;
      new | new_name_unwritten) [ "$said" = "$already" ] && [ "$status" = 1 ] || next=no ;;
      two_lists) [ "$said" = "$cant_read" ] && [ "$status" = 1 ] && [ "$after" = "$list" ] &&
        [ "$again" = "$list" ] || next=no ;;
    esac
    if [ $state != two_lists ]; then
      [ "$after" = "$new" ] || next=no
      [ "$again" = "$new" ] || { [ $state = new_name_unwritten ] && [ "$again" = absent ]; } || next=no
    fi
    # On a volume as the cut left it, one that the kernel found damaged and
    # set read-only: the program cannot mend it, and must answer a failure
    # (status 1, or 2 when it was set read-only after the rename) that
    # leaves the list as it was or new. The repair must put everything right.
    if [ $next = no ] && [ $ok = yes ] && [ $how = as-is ] && [ "$read_only" = yes ] &&
      { [ "$status" = 1 ] || [ "$status" = 2 ]; } &&
      { [ "$again" = "$old" ] || [ "$again" = "$new" ]; }; then
      next=yes state=$state-then-read-only
    fi
    # ntfs3 keeps no journal, and a cut can leave a record of the work file
    # that its own check then rejects (it logs "MFT: r=..., expect seq=...")
    # whenever a run makes the work file, on either copy, since ntfsfix does
    # not mend records: the run must answer a failure that leaves the list.
    device=vda
    [ $how = as-is ] || device=vdb
    if [ $next = no ] && [ $ok = yes ] && [ "$fs" = ntfs3 ] && [ "$status" = 1 ] &&
      [ "$after" = "$list" ] && [ "$again" = "$list" ] &&
      grep -q "^vm: dmesg .* ntfs3($device): MFT: r=" "$VM_SCRATCH/check.console"; then
      next=yes state=$state-then-record-rejected
    fi
    [ $next = yes ] || ok=no
    counts[$how/$when/$state/$ok]=$((${counts[$how/$when/$state/$ok]:-0} + 1))
    if [ $ok = no ]; then
      failures=$((failures + 1))
      echo "FAIL: cut $round at $at ($when the message), $how: list $state; $line"
      grep '^vm: dmesg\|^vm: repair' "$VM_SCRATCH/check.console" || true
      cp "$disk" "$VM_SCRATCH/failed-$round.img"
    fi
  done
  echo "cut $round at $at, $when the message: as-is $(sed -n 's/^vm: look as-is list \([^ ]*\).*/\1/p' "$VM_SCRATCH/check.console" | cut -c1-8)"
done
echo "run time ${run_time:-not timed}${run_time:+s}; $cuts cuts on $fs ($series), $size list:"
for k in "${!counts[@]}"; do echo "  $k: ${counts[$k]}"; done | sort
echo "vm: sweep $fs $size cuts $cuts failures $failures"
((failures == 0))
