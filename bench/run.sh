#!/usr/bin/env bash
# run.sh - times whole runs of add-quorvant, alternating with two peers, on
# lists of CR LF lines: the shell one-liner that a user would otherwise write,
# and the floor, the least work that the job itself takes. Reports the
# medians, the ratios program/one-liner and program/floor (each the median of
# the ratios of runs side by side), and the peak memory of the program and the
# one-liner.
#
#   bench/run.sh [PROGRAM [FLOOR]]  PROGRAM defaults to build/bench/add-quorvant,
#                                   FLOOR to bench/floor beside it
#   SIZES="1K 1 64 256"             list sizes in MiB, or in KiB with a K
#   RUNS=7                          runs of each side for each size and case
#   BENCH_DIR=/var/tmp              where the scratch folder goes (on the disk to measure)
#
# The floor of an added run is bench/floor.cpp: read the list in 64 KiB
# blocks, write the entry and the list unchanged to a new file, sync it,
# rename it over the list and sync the folder. The floor of a refused run is
# one read of the list, `cat execauto.yqb >/dev/null`.
set -euo pipefail
prog=$(realpath "${1:-build/bench/add-quorvant}")
floor=$(realpath "${2:-$(dirname "$prog")/bench/floor}")
sizes=${SIZES:-1K 1 64 256}
runs=${RUNS:-7}
dir=$(mktemp -d "${BENCH_DIR:-/var/tmp}/quorvant-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

peer_added='grep -qiF QUORVANT execauto.yqb || { printf "QUORVANT\r\nNON\r\n1\r\n\r\n\r\n"; cat execauto.yqb; } > tmp && sync tmp && mv tmp execauto.yqb'
peer_refused='grep -qiF QUORVANT execauto.yqb'

# One MiB of entries for other programs, to build the lists from.
for i in $(seq 24000); do
  printf 'C:\\PROGRAMS\\TOOL%05d\\PROGRAM.EXE\r\nNON\r\n1\r\n\r\n\r\n' "$i"
done >chunk
truncate -s $(((1 << 20) - 2)) chunk
# The chunk ends inside a line: end it, so that the last line stands alone.
printf '\r\n' >>chunk

# make_list SIZE CASE: the list for the case, "added" (no QUORVANT) or
# "refused" (QUORVANT in the last line), of SIZE MiB, or KiB with a K.
make_list() {
  case $1 in
  *K)
    head -c $((${1%K} * 1024 - 2)) chunk >list
    printf '\r\n' >>list
    ;;
  *) for _ in $(seq "$1"); do cat chunk; done >list ;;
  esac
  [ "$2" = added ] || printf 'C:\\QV\\QUORVANT.EXE\r\n' >>list
}

# time_run COMMAND...: puts the list in place, flushes the disk, then runs
# COMMAND with its output to /dev/null, printing its wall time in milliseconds
# (to a tenth) and peak memory in KiB.
time_run() {
  rm -f execauto.yqb tmp floor.tmp '$temp$.$$$'
  cp list execauto.yqb
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -q -f %M -o rss "$@" >/dev/null || true
  end=$(date +%s%N)
  echo "$(((end - start) / 100000)) $(cat rss)" | awk '{ printf "%.1f %s\n", $1 / 10, $2 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -n | tail -1; }
# ratio A B: the median of the ratios of the runs of A to those of B made side
# by side, which a load on the machine that comes and goes touches less than
# the ratio of the medians.
ratio() {
  paste -d' ' <(cut -d' ' -f1 "$1") <(cut -d' ' -f1 "$2") |
    awk '{ print $2 ? $1 / $2 : 0 }' | median | awk '{ printf "%.2f", $1 }'
}

echo "| list | case | add-quorvant ms | one-liner ms | ratio | floor ms | ratio | add-quorvant peak KiB | one-liner peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|"
for size in $sizes; do
  for case in added refused; do
    make_list "$size" "$case"
    peer=peer_$case
    # The floors run without a shell, as the program does.
    case $case in
    added) base=("$floor") ;;
    refused) base=(cat execauto.yqb) ;;
    esac
    : >prog.times
    : >peer.times
    : >floor.times
    for _ in $(seq "$runs"); do
      time_run "$prog" >>prog.times
      time_run sh -c "${!peer}" >>peer.times
      time_run "${base[@]}" >>floor.times
    done
    p=$(cut -d' ' -f1 prog.times | median)
    q=$(cut -d' ' -f1 peer.times | median)
    f=$(cut -d' ' -f1 floor.times | median)
    case $size in *K) shown="${size%K} KiB" ;; *) shown="$size MiB" ;; esac
    echo "| $shown | $case | $p | $q | $(ratio prog.times peer.times) | $f | $(ratio prog.times floor.times) |" \
      "$(cut -d' ' -f2 prog.times | largest) | $(cut -d' ' -f2 peer.times | largest) |"
  done
done
