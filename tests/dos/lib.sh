# lib.sh - what the DOS cases share. A DOS case is made of steps, one for each
# run of the program: what the folder holds before the run, and what the run
# is to print, end with and leave. batch.sh makes all the steps of all cases
# again in one start of DOSBox, on a FAT disk, and check.sh holds each case's
# steps to what DOS did.
#
# The end-to-end cases (tests/e2e) are made into steps by running them with
# record.sh in the program's place, so that each run's folder and results are
# those of the Linux program, which the case's own checks have passed. The
# DOS cases of their own (tests/dos/*_test.sh) say what a run is to give with
# dos_run, want and want_attributes.
#
# A step is a folder: in/ (the folder before the run), in.attrib and
# after.attrib (the DOS attributes, a line "LETTERS PATH" for each file that
# has any of r, h and s), args, status, stdout, after/ (the folder after the
# run), free and cut (see disk_free and cut_chain) and, when it cannot be made
# on DOS, not-on-dos with the reason.

# dos_scratch COM: moves into a fresh scratch folder, removed at the exit
# unless DOS_KEEP is set, with COM in it as host/ADDQUORV.COM; sets scratch,
# and the settings that mtools needs for the disks made there.
dos_scratch() {
  export MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1
  scratch=$(mktemp -d)
  trap '[ -n "${DOS_KEEP:-}" ] || rm -rf "$scratch"' EXIT
  cd "$scratch" || exit 1
  mkdir host
  cp "$1" host/ADDQUORV.COM
}

# dosbox_conf FILE LINE...: DOSBox's settings, in FILE, for a start that is
# silent and as fast as it can go, and whose autoexec is the lines given.
dosbox_conf() {
  local file=$1
  shift
  printf '%s\n' '[dosbox]' 'memsize=4' '[cpu]' 'cycles=max' '[mixer]' 'nosound=true' \
    '[speaker]' 'pcspeaker=false' '[autoexec]' "$@" >"$file"
}

# dosbox_start HOME CONF [COMMAND...]: one start of DOSBox with CONF, through
# COMMAND when one is given (strace, say), with no window and no sound, and
# DOSBox's own settings kept under HOME; at most two minutes. Its status is
# DOSBox's, or timeout's.
dosbox_start() {
  local home=$1 conf=$2
  shift 2
  HOME=$home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 "$@" dosbox -conf "$conf"
}

# dos_disk_run SCRATCH [FOLDER]: one run of SCRATCH/host/ADDQUORV.COM on the
# disk SCRATCH/disk.img (a hard disk of 2 MiB) as D:, in FOLDER of it when
# given, in a start of DOSBox of its own; sets said and status, or fails
# when DOSBox did not run it.
dos_disk_run() {
  local scratch=$1 cd=""
  [ -z "${2:-}" ] || cd="CD \\$2"$'\r\n'
  printf 'D:\r\n%sC:\\ADDQUORV.COM >C:\\R.OUT\r\nIF ERRORLEVEL 1 GOTO O\r\nECHO 0 >C:\\R.ST\r\nGOTO E\r\n:O\r\nECHO 1 >C:\\R.ST\r\n:E\r\nC:\r\nIMGMOUNT -U D\r\nEXIT\r\n' \
    "$cd" >"$scratch/host/RUN.BAT"
  dosbox_conf "$scratch/dosbox.conf" "mount c $scratch/host" \
    "imgmount d $scratch/disk.img -t hdd -fs fat -size 512,4,16,64" 'c:\run.bat'
  rm -f "$scratch/host/R.ST" "$scratch/host/R.OUT"
  dosbox_start "$scratch" "$scratch/dosbox.conf" >"$scratch/dosbox.log" 2>&1 || true
  [ -f "$scratch/host/R.ST" ] || { echo "DOSBox did not run the program" >&2; exit 1; }
  status=$(tr -dc 0-9 <"$scratch/host/R.ST") said=$(tr -d '\r\n' <"$scratch/host/R.OUT")
}

# not_on_dos CASE: why the case (e2e.GROUP.NAME for an end-to-end case) does
# not apply on DOS; nothing when it does.
not_on_dos() {
  case $1 in
  e2e.concurrency.runs_at_once) echo "DOS runs one program at a time, so no two runs meet" ;;
  e2e.text.huge_line_small_memory)
    echo "it measures the memory of the Linux process; the DOS program's memory is its" \
      "64 KiB .COM image, whatever the list"
    ;;
  esac
}

# dos_name NAME: whether DOS takes NAME as the name of a file as it stands:
# eight letters at most, a dot and three more, of those it allows.
dos_name() {
  local c='[A-Za-z0-9!#$%&'\''()@^_`{}~-]'
  [[ $1 =~ ^$c{1,8}(\.$c{1,3})?$ ]]
}

# not_representable: why the current folder cannot be put on a FAT disk as
# it is; nothing when it can.
not_representable() {
  local entry
  while IFS= read -r -d '' entry; do
    entry=${entry#./}
    if [ -L "$entry" ]; then
      echo "$entry is a symbolic link"
    elif [ -f "$entry" ] && [ "$(stat -c %h "$entry")" != 1 ]; then
      echo "$entry has another hard link"
    elif [ ! -f "$entry" ] && [ ! -d "$entry" ]; then
      echo "$entry is neither a file nor a directory"
    elif [ -d "$entry" ] && [ ! -w "$entry" ]; then
      echo "$entry is a read-only directory"
    elif ! dos_name "${entry##*/}"; then
      echo "$entry is no DOS name"
    else
      continue
    fi
    return
  done < <(find . -mindepth 1 -print0)
  local twins
  twins=$(find . -mindepth 1 | tr a-z A-Z | sort | uniq -d)
  [ -z "$twins" ] || echo "names that DOS takes for one: $twins"
}

# read_only_files DIR: a line "r PATH" for each file in DIR whose owner may not
# write it, as DOS's read-only attribute.
read_only_files() {
  (cd "$1" && find . -mindepth 1 -type f ! -perm -u+w -printf 'r %P\n')
}

# new_step: makes the next step of the case in DOS_STEPS and names it.
new_step() {
  local n
  n=$(find "$DOS_STEPS" -mindepth 1 -maxdepth 1 -type d | wc -l)
  step=$DOS_STEPS/$(printf %03d $((n + 1)))
  mkdir -p "$step"
}

# keep_input ARG...: keeps the current folder, its attributes and the
# arguments as the input of the step.
keep_input() {
  local reason
  reason=$(not_representable)
  for arg; do
    [[ $arg =~ ^[A-Za-z0-9._-]+$ ]] || reason="the argument '$arg' cannot be given as it is"
  done
  [ -z "$reason" ] || echo "$reason" >"$step/not-on-dos"
  cp -a . "$step/in"
  read_only_files . >"$step/in.attrib"
  printf '%s\n' "$@" >"$step/args"
}

# The DOS cases of their own.

backup='$temp$.old'

# attributes LETTERS NAME: NAME has the DOS attributes LETTERS (h, s) in the
# next run; r is its mode's owner-write bit.
attributes() {
  echo "$1 $2" >>"$out/attrib"
}

# disk_free BYTES: the next run's disk, a FAT disk of its own, has no more
# than BYTES free.
disk_free() {
  echo "$1" >"$out/free"
}

# cut_chain NAME: on the next run's disk, a FAT disk of its own with clusters
# of 2 KiB, the FAT chain of the file NAME ends after its first cluster,
# while its directory entry keeps its size, as on a damaged disk.
cut_chain() {
  echo "$1" >>"$out/cut"
}

# dos_run STATUS MESSAGE: a run of the program in the folder as it is now,
# which is to end with STATUS and print MESSAGE. What it is to leave is
# nothing but what want then says.
dos_run() {
  new_step
  keep_input
  if [ -f "$out/attrib" ]; then
    cat "$out/attrib" >>"$step/in.attrib" && rm "$out/attrib"
  fi
  [ ! -f "$out/free" ] || mv "$out/free" "$step/free"
  [ ! -f "$out/cut" ] || mv "$out/cut" "$step/cut"
  echo "$1" >"$step/status"
  printf '%s\r\n' "$2" >"$step/stdout"
  mkdir "$step/after"
  : >"$step/after.attrib"
}

# want NAME [FORMAT [ARG...]]: the run leaves the file NAME holding exactly
# what printf FORMAT writes (nothing, without a FORMAT).
want() {
  local name=$1
  shift
  # shellcheck disable=SC2059
  printf "${@:-}" >"$step/after/$name"
}

# want_as_it_is NAME [FILE]: the run leaves the file NAME as it is now, or
# holding what FILE holds now.
want_as_it_is() {
  cp "${2:-$1}" "$step/after/$1"
}

# want_directory NAME: the run leaves the directory NAME.
want_directory() {
  mkdir "$step/after/$1"
}

# want_attributes LETTERS NAME: the run leaves NAME with the DOS attributes
# LETTERS (r, h, s).
want_attributes() {
  echo "$1 $2" >>"$step/after.attrib"
}
