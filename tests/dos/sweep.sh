#!/usr/bin/env bash
# sweep.sh COM PROGRAM LIST [DOUBLE]: cuts the power under the DOS program COM at
# every write that DOSBox makes to the disk during a run on the list LIST (a
# file), and holds what the next run makes of each cut to this: the list is
# exactly the old one or exactly the new one, the run says which, no file but
# the program's own changes, and fsck.vfat finds no cluster shared by two
# files. With DOUBLE set, each recovery run is cut in turn at each of its own
# writes, and the run after that is held to the same.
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
list=$(realpath "$3")
double=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
export MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1
scratch=$(mktemp -d)
trap '[ -n "${DOS_KEEP:-}" ] || rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir host
cp "$com" host/ADDQUORV.COM
# The list the run is to make, as the Linux program makes it.
mkdir linux && cp "$list" linux/execauto.yqb
(cd linux && "$program" >/dev/null) || { echo "the Linux program did not add the entry" >&2; exit 1; }
mv linux/execauto.yqb new
# The disk: FAT12 with clusters of 2 KiB, the list, and a file of someone
# else's after it, which no run may touch.
mkfs.vfat -C -s 4 base.img 2048 >/dev/null
cp "$list" EXECAUTO.YQB
head -c 6000 /dev/urandom >OTHER.DAT
mcopy -i base.img EXECAUTO.YQB OTHER.DAT ::/

# conf NAME IMAGE BATCH: DOSBox's settings for a start that runs BATCH with
# IMAGE as drive D.
conf() {
  cat >"$1" <<EOF
[dosbox]
memsize=4
[cpu]
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c $scratch/host
${2:+imgmount d $2 -t hdd -fs fat -size 512,4,16,64}
c:\\$3
EOF
}
printf 'D:\r\nC:\\ADDQUORV.COM >NUL\r\nC:\r\nIMGMOUNT -U D\r\nEXIT\r\n' >host/ONE.BAT

# dosbox CONF [STRACE-ARG...]: one start of DOSBox, headless.
dosbox_run() {
  local c=$1
  shift
  # The shell's word of the kill is no news here.
  (HOME=$scratch SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 120 strace -f -o /dev/null -e trace=write "$@" dosbox -conf "$c" >/dev/null 2>&1) 2>/dev/null || true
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
export -f dosbox_run conf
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

# sweep IMAGE PREFIX: cuts a run on IMAGE at each of its writes to the disk,
# leaving the cut disks PREFIX.N.img, and names them in PREFIX.list.
sweep() {
  cp "$1" record.img
  conf record.conf "$scratch/record.img" ONE.BAT
  writes record.conf "$scratch/record.img" >"$2.writes"
  [ -s "$2.writes" ] || { echo "the recorded run wrote nothing to the disk" >&2; exit 1; }
  local n
  : >"$2.list"
  for n in $(cat "$2.writes"); do
    cp "$1" "$2.$n.img"
    echo "$scratch/$2.$n.img $n" >>"$2.list"
  done
  xargs -P "$(nproc)" -L 1 bash -c 'cut "$@"' _ <"$2.list" 2>/dev/null
}

# after LIST: the next run on each cut disk of LIST, all in one start of
# DOSBox; what each printed and ended with is put beside its disk.
after() {
  local k=0 img n
  : >host/AFTER.BAT
  while read -r img n; do
    k=$((k + 1))
    printf 'IMGMOUNT D %s -t hdd -fs fat -size 512,4,16,64\r\nD:\r\n' "$img"
    printf 'C:\\ADDQUORV.COM >C:\\R%d.OUT\r\n' "$k"
    printf 'IF ERRORLEVEL 1 GOTO O%d\r\nECHO 0 >C:\\R%d.ST\r\nGOTO E%d\r\n' "$k" "$k" "$k"
    printf ':O%d\r\nECHO 1 >C:\\R%d.ST\r\n:E%d\r\nC:\r\nIMGMOUNT -U D\r\n' "$k" "$k" "$k"
  done <"$1" >>host/AFTER.BAT
  printf 'ECHO done >C:\\DONE\r\nEXIT\r\n' >>host/AFTER.BAT
  rm -f host/DONE
  conf after.conf "" AFTER.BAT
  dosbox_run after.conf
  [ -f host/DONE ] || { echo "DOSBox did not run the runs after the cuts to their end" >&2; exit 1; }
  k=0
  while read -r img n; do
    k=$((k + 1))
    tr -dc 0-9 <"host/R$k.ST" >"$img.status"
    tr -d '\r\n' <"host/R$k.OUT" >"$img.said"
  done <"$1"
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
  for got in got/*; do
    case ${got##*/} in
    EXECAUTO.YQB | OTHER.DAT) ;;
    '$TEMP$.$$$') [ ! -s "$got" ] || fail "$what: left a work file of $(stat -c %s "$got") bytes" ;;
    *) fail "$what: left ${got##*/}" ;;
    esac
  done
  if cmp -s got/EXECAUTO.YQB new; then
    case $said in "$added" | "$already") ;; *) fail "$what: the new list, but the run said '$said' ($status)" ;; esac
  elif cmp -s got/EXECAUTO.YQB "$list"; then
    [ "$status" = 1 ] && [ "$said" != "$already" ] && [ "$said" != "$added" ] ||
      fail "$what: the old list, but the run said '$said' ($status)"
  else
    fail "$what: the list is neither the old one nor the new one ($(stat -c %s got/EXECAUTO.YQB 2>/dev/null || echo no list)); the run said '$said' ($status)"
  fi
}

sweep base.img cut
if [ -n "$double" ]; then
  while read -r img n; do cp "$img" "first.$n.img"; done <cut.list
fi
after cut.list
echo "$(wc -l <cut.list) cuts, at writes $(head -1 cut.writes) to $(tail -1 cut.writes) of DOSBox's"
while read -r img n; do
  judge "$img" "cut at write $n"
done <cut.list

if [ -n "$double" ]; then
  # Each disk as the first cut left it, cut again in the run after it.
  : >all.list
  while read -r img n; do
    sweep "first.$n.img" "again.$n"
    cat "again.$n.list" >>all.list
  done <cut.list
  after all.list
  echo "$(wc -l <all.list) second cuts"
  while read -r img n; do
    judge "$img" "second cut at write $n of ${img##*/}"
  done <all.list
fi

[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "every cut put right"
