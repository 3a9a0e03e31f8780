#!/usr/bin/env bash
# run.sh - times whole runs of add-quorvant against the shell one-liner that a
# user would otherwise write, alternating the two, on lists of CR LF lines;
# reports the medians, the ratio program/peer and each side's peak memory.
#
#   bench/run.sh [PROGRAM]      PROGRAM defaults to build/bench/add-quorvant
#   SIZES="1 64 512"            list sizes in MiB
#   RUNS=5                      runs of each side for each size and case
#   BENCH_DIR=/var/tmp          where the scratch folder goes (on the disk to measure)
set -euo pipefail
prog=$(realpath "${1:-build/bench/add-quorvant}")
sizes=${SIZES:-1 64 512}
runs=${RUNS:-5}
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

# make_list MIB CASE: the list for the case, "added" (no QUORVANT) or
# "refused" (QUORVANT in the last line).
make_list() {
  for _ in $(seq "$1"); do cat chunk; done >list
  [ "$2" = added ] || printf 'C:\\QV\\QUORVANT.EXE\r\n' >>list
}

# time_run COMMAND...: puts the list in place, flushes the disk, then runs
# COMMAND, printing its wall time in milliseconds and peak memory in KiB.
time_run() {
  rm -f execauto.yqb tmp '$temp$.$$$'
  cp list execauto.yqb
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -q -f %M -o rss "$@" >/dev/null || true
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $(cat rss)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -n | tail -1; }

echo "| list | case | add-quorvant ms | peer ms | ratio | add-quorvant peak KiB | peer peak KiB |"
echo "|---|---|---|---|---|---|---|"
for size in $sizes; do
  for case in added refused; do
    make_list "$size" "$case"
    peer=peer_$case
    : >prog.times
    : >peer.times
    for _ in $(seq "$runs"); do
      time_run "$prog" >>prog.times
      time_run sh -c "${!peer}" >>peer.times
    done
    p=$(cut -d' ' -f1 prog.times | median)
    q=$(cut -d' ' -f1 peer.times | median)
    echo "| $size MiB | $case | $p | $q | $(awk -v p="$p" -v q="$q" 'BEGIN { printf "%.2f", q ? p / q : 0 }') |" \
      "$(cut -d' ' -f2 prog.times | largest) | $(cut -d' ' -f2 peer.times | largest) |"
  done
done
