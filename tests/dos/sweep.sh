#!/usr/bin/env bash
# sweep.sh COM PROGRAM LIST [EVERY]: cuts the power under the DOS program COM at
# every write that DOSBox makes to the disk during a run on a list (LIST:
# "small", one line; "clusters", a list over several clusters; "cluster", a
# list whose new list fills its one cluster of 2 KiB to the last byte;
# "grows", one whose new list needs a cluster more than it has; "full", a
# list of two clusters that grows by one on a disk that has just the four
# free clusters that the work file and the growth take; "none", no list
# before the run), and holds what the next run makes of each cut to this: the list is
# exactly the old one or exactly the new one, the run says which, no file but
# the program's own changes, and fsck.vfat finds no cluster shared by two
# files. With EVERY (a number) given, the run after every EVERYth cut that
# came while the list was being written over is cut in turn at each of its
# own writes, and the run after that is held to the same. Below 12
# processors, EVERY grows as they are fewer (six times on two).
#
# DOSBox writes each sector of the disk with one write(2), so a SIGKILL at the
# Nth write (strace's inject=write:signal=KILL:when=N) leaves exactly the
# first N-1 writes on the image: a power cut that loses the write in flight.
# One recorded run gives the number of writes to sweep; each cut is a start of
# DOSBox of its own (several at once, as many as there are processors), and
# the runs after the cuts are made in one start of DOSBox that mounts each
# cut disk in turn.
#
# fsck.vfat finds lost clusters after many cuts (DOS had taken a cluster for
# a file whose directory entry the cut kept from the disk): they hold nothing
# of any file and are expected. A cluster that two files share, or a file
# that starts at a free cluster, is a failure.
set -euo pipefail
com=$(realpath "$1")
program=$(realpath "$2")
kind=$3
every=${4:-}
# The double sweeps are most of the time: on a machine of few processors
# they take fewer first cuts, so that the suite still ends in its time.
cores=$(nproc)
[ -z "$every" ] || every=$((every * (cores < 12 ? 12 / cores : 1)))
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
dos_scratch "$com"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

list=$scratch/old
case $kind in
small) printf 'EDIT\r\n' >"$list" ;;
clusters) for i in $(seq 300); do printf 'LINE %03d of the list, long enough\r\n' "$i"; done >"$list" ;;
# DOSBox takes a cluster for a file whose end its write reaches at the end
# of its last cluster, and it chains a cluster to a file before it marks
# the cluster taken: a cut between the two leaves the file's chain running
# into a free cluster.
cluster | grows | full)
  size=2040
  [ "$kind" = grows ] || size=$((2048 - 22))
  [ "$kind" != full ] || size=4090
  for i in $(seq 120); do printf 'LINE %03d of the list, long enough\r\n' "$i"; done >"$list"
  truncate -s "$size" "$list"
  ;;
none) ;;
*) echo "no such list: $kind" >&2; exit 2 ;;
esac
# The list the run is to make, as the Linux program makes it.
mkdir linux
[ ! -f "$list" ] || cp "$list" linux/execauto.yqb
(cd linux && "$program" >/dev/null) || { echo "the Linux program did not add the entry" >&2; exit 1; }
mv linux/execauto.yqb new
# The disk: FAT12 with clusters of 2 KiB, the list, and a file of someone
# else's after it, which no run may touch (on a full disk, it takes all
# clusters but those the run needs).
mkfs.vfat -C -s 4 base.img 2048 >/dev/null
[ ! -f "$list" ] || mcopy -i base.img "$list" ::/EXECAUTO.YQB
other=6000
if [ "$kind" = full ]; then
  other=$(($(mdir -i base.img ::/ | sed -n 's/ bytes free//p' | tr -dc 0-9) - 4 * 2048))
fi
head -c "$other" /dev/urandom >OTHER.DAT
mcopy -i base.img OTHER.DAT ::/

# conf NAME IMAGE BATCH: DOSBox's settings for a start that runs BATCH with
# IMAGE as drive D.
conf() {
  dosbox_conf "$1" "mount c $scratch/host" ${2:+"imgmount d $2 -t hdd -fs fat -size 512,4,16,64"} "c:\\$3"
}
printf 'D:\r\nC:\\ADDQUORV.COM >NUL\r\nC:\r\nIMGMOUNT -U D\r\nEXIT\r\n' >host/ONE.BAT

# dosbox CONF [STRACE-ARG...]: one start of DOSBox, headless.
dosbox_run() {
  local c=$1
  shift
  # The shell's word of the kill is no news here.
  (dosbox_start "$scratch" "$c" strace -f -o /dev/null -e trace=write "$@" >/dev/null 2>&1) 2>/dev/null || true
}

# writes CONF IMAGE: the numbers of DOSBox's writes, counted from its start,
# that go to IMAGE, in a start with CONF.
writes() {
  HOME=$scratch SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 120 strace -f -e trace=openat,write -o trace.$$ dosbox -conf "$1" >/dev/null 2>&1 || true
  awk -v image="$2" '
    / openat\(/ && index($0, "\"" image "\"") { split($0, a, "= "); fd = a[2] }
    / write\(/ { n++; if (fd != "" && $2 ~ "^write\\(" fd ",") print n }
  ' trace.$$
  rm -f trace.$$
}
export -f dosbox_run conf dosbox_conf dosbox_start
export scratch

# cut IMAGE N: the run on IMAGE, with the power cut at DOSBox's Nth write.
cut() {
  conf "$1.conf" "$1" ONE.BAT
  dosbox_run "$1.conf" -e "inject=write:signal=KILL:when=$2"
}
export -f cut

# shared IMAGE: what fsck.vfat says of clusters in two files or of files
# that start at a free cluster; nothing when there are none.
shared() {
  fsck.vfat -n "$1" 2>&1 | grep -i -E 'share|cross|free cluster|bad cluster|invalid' || true
}

# record IMAGE: the numbers of the writes to the disk of a run on IMAGE, in
# IMAGE.writes; IMAGE itself is left as it is.
record() {
  cp "$1" "$1.record"
  conf "$1.record.conf" "$1.record" ONE.BAT
  writes "$1.record.conf" "$1.record" >"$1.writes"
  rm -f "$1.record" "$1.record.conf"
}
export -f record writes

# sweep LIST PREFIX: cuts a run on each disk that LIST names at each of its
# writes to the disk, leaving the cut disks PREFIX.K.N.img for the Kth disk
# cut at write N, and names them in PREFIX.list.
sweep() {
  xargs -P "$(nproc)" -n 1 bash -c 'record "$1"' _ <"$1"
  local k=0 img n
  : >"$2.list"
  while read -r img; do
    k=$((k + 1))
    [ -s "$img.writes" ] || { echo "the recorded run on $img wrote nothing to the disk" >&2; exit 1; }
    for n in $(cat "$img.writes"); do
      cp "$img" "$2.$k.$n.img"
      echo "$scratch/$2.$k.$n.img $n" >>"$2.list"
    done
  done <"$1"
  xargs -P "$(nproc)" -L 1 bash -c 'cut "$@"' _ <"$2.list" 2>/dev/null
}

# after_part LIST K: the next run on each cut disk of LIST, in one start of
# DOSBox, with the batch file AFTERK.BAT; what each printed and ended with is
# put beside its disk.
after_part() {
  local i=0 img n r=R$2
  mkdir -p "$scratch/host/$r"
  while read -r img n; do
    i=$((i + 1))
    printf 'IMGMOUNT D %s -t hdd -fs fat -size 512,4,16,64\r\nD:\r\n' "$img"
    printf 'C:\\ADDQUORV.COM >C:\\%s\\%d.OUT\r\n' "$r" "$i"
    printf 'IF ERRORLEVEL 1 GOTO O%d\r\nECHO 0 >C:\\%s\\%d.ST\r\nGOTO E%d\r\n' "$i" "$r" "$i" "$i"
    printf ':O%d\r\nECHO 1 >C:\\%s\\%d.ST\r\n:E%d\r\nC:\r\nIMGMOUNT -U D\r\n' "$i" "$r" "$i" "$i"
  done <"$1" >"$scratch/host/AFTER$2.BAT"
  printf 'ECHO done >C:\\%s\\DONE\r\nEXIT\r\n' "$r" >>"$scratch/host/AFTER$2.BAT"
  conf "$scratch/after$2.conf" "" "AFTER$2.BAT"
  dosbox_run "$scratch/after$2.conf"
  [ -f "$scratch/host/$r/DONE" ] || { echo "DOSBox did not run $1 to its end" >&2; return 1; }
  i=0
  while read -r img n; do
    i=$((i + 1))
    tr -dc 0-9 <"$scratch/host/$r/$i.ST" >"$img.status"
    tr -d '\r\n' <"$scratch/host/$r/$i.OUT" >"$img.said"
  done <"$1"
}
export -f after_part

# after LIST: the next run on each cut disk of LIST, in as many starts of
# DOSBox at once as there are processors, each taking its share of the disks.
after() {
  local parts
  parts=$(nproc)
  rm -f "$1".part.*
  split -n "l/$parts" -d -a 3 "$1" "$1.part."
  local part
  for part in "$1".part.*; do
    [ -s "$part" ] && echo "$part ${part##*.}"
  done | xargs -P "$parts" -L 1 bash -c 'after_part "$@"' _ ||
    { echo "the runs after the cuts did not all end" >&2; exit 1; }
}

# judge IMAGE WHAT: holds the disk IMAGE, after the run that followed a cut
# (WHAT says which), to the rules above.
judge() {
  local img=$1 what=$2 said status got
  said=$(cat "$img.said") status=$(cat "$img.status")
  local found
  found=$(shared "$img")
  [ -z "$found" ] || fail "$what: fsck.vfat: $found"
  rm -rf got && mkdir got
  mcopy -n -i "$img" '::/*' got/ 2>/dev/null || true
  cmp -s got/OTHER.DAT OTHER.DAT || fail "$what: OTHER.DAT changed"
  # On a full disk, a cut while the run after another removes the list and
  # makes it anew leaves clusters that no file holds, and no room for the
  # list: the next run refuses and changes nothing, with the whole new list
  # in the work file beside the marker. Such a disk is put right by the run
  # after fsck.vfat -a (or CHKDSK /F) has freed those clusters: fsck.vfat -a
  # keeps them in files FSCKnnnn.REC, which the user then deletes.
  if [ -n "${repair:-}" ] && [ -z "$found" ] && [ "$said" = "$cant_replace" ] &&
    [ -f 'got/$TEMP$.NEW' ] && [ ! -s 'got/$TEMP$.NEW' ] && cmp -s 'got/$TEMP$.$$$' new; then
    echo "$img ${img##*/}" >>repair.list
    return
  fi
  for got in got/*; do
    case ${got##*/} in
    EXECAUTO.YQB | OTHER.DAT) ;;
    # A work file that is a copy of the new list (the cut came after the
    # marker went) is kept: it could be the list under a second name.
    '$TEMP$.$$$') [ ! -s "$got" ] || cmp -s "$got" new || fail "$what: left a work file of $(stat -c %s "$got") bytes" ;;
    *) fail "$what: left ${got##*/}" ;;
    esac
  done
  if cmp -s got/EXECAUTO.YQB new; then
    case $said in "$added" | "$already") ;; *) fail "$what: the new list, but the run said '$said' ($status)" ;; esac
  elif { [ ! -f "$list" ] && [ ! -e got/EXECAUTO.YQB ]; } || cmp -s got/EXECAUTO.YQB "$list"; then
    [ "$status" = 1 ] && [ "$said" != "$already" ] && [ "$said" != "$added" ] ||
      fail "$what: the old list, but the run said '$said' ($status)"
  else
    fail "$what: the list is neither the old one nor the new one ($(stat -c %s got/EXECAUTO.YQB 2>/dev/null || echo no list)); the run said '$said' ($status)"
  fi
}

echo "$scratch/base.img" >base.list
sweep base.list cut
if [ -n "$every" ]; then
  # The disks on which a replacement was under way, as the cut left them.
  : >first.list
  k=0
  while read -r img n; do
    if mdir -i "$img" '::/$TEMP$.NEW' >/dev/null 2>&1 && ((k++ % every == 0)); then
      cp "$img" "first.$n.img" && echo "$scratch/first.$n.img" >>first.list
    fi
  done <cut.list
fi
after cut.list
echo "$(wc -l <cut.list) cuts, at writes $(head -1 base.img.writes) to $(tail -1 base.img.writes) of DOSBox's"
while read -r img n; do
  judge "$img" "cut at write $n"
done <cut.list

if [ -n "$every" ]; then
  # Each disk on which the cut came while the list was being written over,
  # cut again at each write of the run that puts it right.
  [ -s first.list ] || fail "no cut came while the list was being written over"
  sweep first.list again
  after again.list
  echo "$(wc -l <again.list) second cuts, after $(wc -l <first.list) first ones"
  : >repair.list
  [ "$kind" != full ] || repair=yes
  while read -r img n; do
    judge "$img" "second cut at write $n of ${img##*/}"
  done <again.list
  repair=""
  if [ -s repair.list ]; then
    while read -r img _; do
      fsck.vfat -a "$img" >/dev/null 2>&1 || true
      mdel -i "$img" '::/FSCK*.REC' 2>/dev/null || true
    done <repair.list
    after repair.list
    echo "$(wc -l <repair.list) of them refused until fsck.vfat -a freed the clusters that no file holds"
    while read -r img _; do
      judge "$img" "the run after fsck.vfat -a on ${img##*/}"
    done <repair.list
  fi
fi

[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "every cut put right"
