#!/bin/bash
# sweep.sh FS SIZE CUTS - cuts the power of a guest CUTS times while it runs
# the program on a list of SIZE (small, large) on the kernel's driver for FS,
# and checks each cut disk in a second guest. The cuts are spread over the
# run and over the 8 s after its message. A cut before the message must
# leave the old list or the new one, a cut after it the new one; so must the
# file system's repair; and the next run must answer rightly on either.
source "$(dirname "$0")/lib.sh"
fs=$1 size=$2 cuts=$3
series=$(series_of "$fs")
vm_guest "$series"
lists=$VM_SCRATCH/top/vm/lists
old=$(hash_file "$lists/$size.old") new=$(hash_file "$lists/$size.new")
after_span=8
added='An entry for QUORVANT has been added to EXECAUTO.YQB.'
already='There is already an entry in EXECAUTO.YQB for QUORVANT.'

# Waits until LOG has a line that starts with TEXT; fails after 300 s.
wait_for() { # LOG TEXT
  local i
  for ((i = 0; i < 30000; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# Sums and comparisons of seconds with fractions.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

failures=0 run_time=
declare -A counts=()
for ((round = 0; round < cuts; round++)); do
  disk=$VM_SCRATCH/cut.img log=$VM_SCRATCH/cut.console
  make_image "$fs" "$disk"
  rm -f "$log" # the last round's, which the wait below must not read
  vm_qemu "$series" "cut,$fs,$size" "file=$disk,format=raw,cache=none"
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
  kill -KILL "$qemu"
  wait "$qemu" 2>/dev/null || true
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
    # What the cut left.
    ok=yes
    case $when/$state in
      before/old | before/new | after/new) ;;
      *) ok=no ;;
    esac
    # What the next run answered, and left.
    next=yes
    case $state in
      old) [ "$said" = "$added" ] && [ "$status" = 0 ] || next=no ;;
      new) [ "$said" = "$already" ] && [ "$status" = 1 ] || next=no ;;
    esac
    [ "$after" = "$new" ] && [ "$again" = "$new" ] || next=no
    # On a volume as the cut left it, one that the kernel found damaged and
    # set read-only: the program cannot mend it, and must answer a failure
    # (status 1, or 2 when it was set read-only after the rename) that
    # leaves the list as it was or new. The repair must put everything right.
    if [ $next = no ] && [ $ok = yes ] && [ $how = as-is ] && [ "$read_only" = yes ] &&
      { [ "$status" = 1 ] || [ "$status" = 2 ]; } &&
      { [ "$again" = "$old" ] || [ "$again" = "$new" ]; }; then
      next=yes state=$state-then-read-only
    fi
    [ $next = yes ] || ok=no
    counts[$how/$when/$state/$ok]=$((${counts[$how/$when/$state/$ok]:-0} + 1))
    if [ $ok = no ]; then
      failures=$((failures + 1))
      echo "FAIL: cut $round at $delay s ($when the message), $how: list $state; $line"
      grep '^vm: dmesg\|^vm: repair' "$VM_SCRATCH/check.console" || true
      cp "$disk" "$VM_SCRATCH/failed-$round.img"
    fi
  done
  echo "cut $round at $delay s, $when the message: as-is $(sed -n 's/^vm: look as-is list \([^ ]*\).*/\1/p' "$VM_SCRATCH/check.console" | cut -c1-8)"
done
echo "run time ${run_time}s; $cuts cuts on $fs ($series), $size list:"
for k in "${!counts[@]}"; do echo "  $k: ${counts[$k]}"; done | sort
echo "vm: sweep $fs $size cuts $cuts failures $failures"
((failures == 0))
