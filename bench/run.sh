#!/usr/bin/env bash
# run.sh - times whole runs of add-quorvant, alternating with two peers, on
# lists of CR LF lines: the shell one-liner that a user would otherwise write,
# and the floor, the least work that the job itself takes. Each round runs
# the program, the one-liner and the floor once, one after the other, and the
# program's run is paired with the peers' of its round. Reports, by wall time
# and by cpu time (user and system), the medians, the ratios program/one-liner
# and program/floor (each the median of the ratios of the pairs, with their
# spread, the least and the largest), the number of pairs, the peak memory of
# the program and of the one-liner, the load average of the machine before
# and after, and whether the goals below are met.
#
#   bench/run.sh [PROGRAM [FLOOR]]  PROGRAM defaults to build/bench/add-quorvant,
#                                   FLOOR to bench/floor beside it (and the
#                                   timer, bench/timed, with it)
#   SIZES="1K 1 64 256"             list sizes in MiB, or in KiB with a K
#   RUNS=15                         rounds for each size and case
#   BENCH_DIR=/var/tmp              where the scratch folder goes (on the disk to measure)
#   AGE=0.05                        seconds that each list rests between being
#                                   written and the run, 0 for a list just saved
#   BENCH_CPUS=                     processors to run the timed commands on
#                                   (taskset -c), for a machine that others use
#
# A user's list is seldom saved in the very instant before a run, so each
# list is put in place, synced and left to rest for AGE seconds, untimed,
# before the run. A list changed within two steps of the clock that stamps
# file times (8 ms here) is one whose times cannot show an edit made during
# the run, and the program then reads it once more to compare its text:
# AGE=0 measures that case.
#
# The floor of an added run is bench/floor.cpp: read the list in 64 KiB
# blocks, write the entry and the list unchanged to a new file, sync it,
# rename it over the list and sync the folder. The floor of a refused run is
# one read of the list, `cat execauto.yqb >/dev/null`.
#
# The goals, program/floor: 1 KiB added 1.05, 256 MiB added 1.15, 256 MiB
# refused 1.15, each by wall and by cpu time; and a peak of 1.5 MiB at any
# size. A ratio is met when its median, moved by half the spread of its
# middle half of pairs (the interquartile range), stays within the goal: a
# figure that moves by more than its distance from the goal is not met.
set -euo pipefail
prog=$(realpath "${1:-build/bench/add-quorvant}")
floor=$(realpath "${2:-$(dirname "$prog")/bench/floor}")
timed=$(dirname "$floor")/timed
sizes=${SIZES:-1K 1 64 256}
runs=${RUNS:-15}
age=${AGE:-0.05}
pinned=()
[ -z "${BENCH_CPUS:-}" ] || pinned=(taskset -c "$BENCH_CPUS")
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

# time_run COMMAND...: puts the list in place, flushes the disk, lets the
# list rest for AGE seconds, then runs COMMAND with its output to /dev/null,
# printing its wall and cpu times in milliseconds and its peak memory in KiB.
time_run() {
  rm -f execauto.yqb tmp floor.tmp '$temp$.$$$'
  cp list execauto.yqb
  sync
  [ "$age" = 0 ] || sleep "$age"
  "${pinned[@]}" "$timed" "$@"
}

# column N FILE: the Nth field of each line.
column() { cut -d' ' -f"$1" "$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -n | tail -1; }
# ratios N A B: the ratios of field N of the runs of A to those of B made in
# the same rounds, which a load on the machine that comes and goes touches
# less than the ratio of the medians.
ratios() {
  paste -d' ' <(column "$1" "$2") <(column "$1" "$3") | awk '{ print ($2 > 0 ? $1 / $2 : 0) }'
}
# spread: of numbers, one a line: "median least largest q1 q3".
spread() {
  sort -n | awk '{ v[NR] = $1 }
    function at(p,  i) { i = 1 + p * (NR - 1); return v[int(i)] + (i - int(i)) * (v[int(i) + 1] - v[int(i)]) }
    END { printf "%.2f %.2f %.2f %.3f %.3f\n", at(0.5), v[1], v[NR], at(0.25), at(0.75) }'
}
# shown SPREAD: a ratio as the table shows it, "median (least–largest)".
shown() { set -- $1; echo "$1 ($2–$3)"; }
# verdict SPREAD GOAL: met when the median, moved by half the interquartile
# range, stays within the goal.
verdict() {
  set -- $1 "$2"
  awk -v m="$1" -v q1="$4" -v q3="$5" -v g="$6" \
    'BEGIN { print (m + (q3 - q1) / 2 <= g) ? "met" : "not met" }'
}

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, Linux $(uname -r), lists rested ${age} s,${BENCH_CPUS:+ timed on processors $BENCH_CPUS,} load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| list | case | pairs | add-quorvant ms, wall / cpu | one-liner ms, wall / cpu | ratio, wall | ratio, cpu | floor ms, wall / cpu | ratio, wall | ratio, cpu | add-quorvant peak KiB | one-liner peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
goals=()
most=0
most_at=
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
    case $size in *K) label="${size%K} KiB" ;; *) label="$size MiB" ;; esac
    times() { printf '%.1f / %.1f' "$(column 1 "$1" | median)" "$(column 2 "$1" | median)"; }
    peer_wall=$(ratios 1 prog.times peer.times | spread)
    peer_cpu=$(ratios 2 prog.times peer.times | spread)
    floor_wall=$(ratios 1 prog.times floor.times | spread)
    floor_cpu=$(ratios 2 prog.times floor.times | spread)
    peak=$(column 3 prog.times | largest)
    echo "| $label | $case | $runs | $(times prog.times) | $(times peer.times) |" \
      "$(shown "$peer_wall") | $(shown "$peer_cpu") | $(times floor.times) |" \
      "$(shown "$floor_wall") | $(shown "$floor_cpu") | $peak | $(column 3 peer.times | largest) |"
    goal=
    case "$size $case" in
    "1K added") goal=1.05 ;;
    "256 added" | "256 refused") goal=1.15 ;;
    esac
    if [ -n "$goal" ]; then
      goals+=("- $label $case, program/floor at most $goal: by wall time $(verdict "$floor_wall" "$goal"), by cpu time $(verdict "$floor_cpu" "$goal")")
    fi
    [ "$peak" -le "$most" ] || { most=$peak && most_at="$label $case"; }
  done
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg). Goals:"
[ "${#goals[@]}" = 0 ] || printf '%s\n' "${goals[@]}"
echo "- peak memory at most 1.5 MiB (1536 KiB): $([ "$most" -le 1536 ] && echo met || echo "not met"), the largest $most KiB, $most_at"
