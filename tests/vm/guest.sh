# shellcheck shell=sh
# guest.sh STEP - what a guest does, sourced by its init. STEP is
# WHAT,FS[,SIZE]:
#   basic,FS       the basic cases on the kernel's driver for FS, on /dev/vda;
#   cut,FS,SIZE[,OTHERS]  puts the list of SIZE on /dev/vda, and OTHERS
#                  other files after it (other.N, so that the list's entry
#                  and the work file's lie apart in the folder), runs the
#                  program once and waits for the power cut;
#   check,FS,SIZE  looks at the cut disk as it is (/dev/vda) and after the
#                  file system's own repair (/dev/vdb), then runs again;
#   damaged,FS     runs on a damaged volume, and again after its repair.
# The lists and the texts the program must make of them are in /vm/lists.
# Each finding is a line "vm: ..." on the console, read by the host.
IFS=, read -r what fs size others <<EOT
$1
EOT
lists=/vm/lists
work='$temp$.$$$'

mount_fs() { # DEVICE
  case $fs in
    vfat) mount -t vfat "$1" /mnt ;;
    exfat) mount -t exfat "$1" /mnt ;;
    # A cut leaves the volume marked dirty, which ntfs3 mounts only when told.
    ntfs3) mount -t ntfs3 -o force "$1" /mnt ;;
    *) mount -t "$fs" "$1" /mnt ;;
  esac
}

repair_fs() { # DEVICE
  case $fs in
    vfat) fsck.fat -a "$1" ;;
    exfat) fsck.exfat -y "$1" ;;
    ntfs3) ntfsfix "$1" ;;
    ext4) e2fsck -fy "$1" ;;
    xfs) xfs_repair "$1" ;;
    btrfs) btrfs check --repair --force "$1" ;;
  esac
}

hash_of() { # FILE: its SHA-256, or "absent"
  if [ -e "$1" ]; then sha256sum <"$1" | cut -d' ' -f1; else echo absent; fi
}

# The list's name in the current directory, whatever its case.
list_here() { ls -a | grep -ix 'execauto\.yqb' | head -n1; }

# Runs the program in the current directory; sets said and status.
run() {
  said=$(add-quorvant 2>&1)
  status=$?
  said=$(echo "$said" | tr -d '\r')
}

failures=0
check() { # NAME CONDITION...: one finding of a basic case
  name=$1
  shift
  if "$@"; then :; else
    echo "vm: FAIL $name: $* (said '$said', status $status, files: $(ls -a | tr '\n' ' '))"
    failures=$((failures + 1))
  fi
}
same() { [ "$(hash_of "$1")" = "$(hash_of "$2")" ]; }

added='An entry for QUORVANT has been added to EXECAUTO.YQB.'
already='There is already an entry in EXECAUTO.YQB for QUORVANT.'
cant_replace="Can't replace EXECAUTO.YQB."

case_dir() { mkdir "/mnt/$1" && cd "/mnt/$1" || exit 1; }

step_basic() {
  mount_fs /dev/vda || { echo "vm: FAIL cannot mount $fs"; return; }

  case_dir present
  cp $lists/plain.old execauto.yqb
  run
  check present [ "$said" = "$added" ] && check present [ $status = 0 ]
  check present same execauto.yqb $lists/plain.new
  check present [ ! -e "$work" ]

  case_dir absent
  run
  check absent [ "$said" = "$added" ] && check absent [ $status = 0 ]
  check absent same "$(list_here)" $lists/entry.new
  check absent [ "$(ls -a | wc -l)" = 3 ]

  for spelling in QUORVANT quorvant QuOrVaNt; do
    case_dir "mentions_$(echo $spelling | tr -d 'a-z')_$(echo $spelling | tr -d 'A-Z')"
    printf 'REM %s\r\nC:\\DOS\\X.EXE\r\n\032' "$spelling" >execauto.yqb
    cp execauto.yqb ../before
    run
    check mentions [ "$said" = "$already" ] && check mentions [ $status = 1 ]
    check mentions same execauto.yqb ../before
  done

  case_dir read_only
  cp $lists/plain.old execauto.yqb
  case $fs in
    vfat) fatattr +r execauto.yqb ;;
    *) chmod 444 execauto.yqb ;;
  esac
  # exfat of this kernel takes no mode, and busybox has no tool for its
  # read-only attribute.
  if [ -n "$(find execauto.yqb -perm -200)" ]; then
    echo "vm: note read_only: the $fs driver cannot make the list read-only"
  else
    run
    check read_only [ "$said" = "$cant_replace" ] && check read_only [ $status = 1 ]
    check read_only same execauto.yqb $lists/plain.old
  fi

  case_dir other_case
  cp $lists/plain.old ExecAuto.YQB
  run
  check other_case [ "$said" = "$added" ] && check other_case [ $status = 0 ]
  check other_case [ "$(list_here)" = ExecAuto.YQB ]
  check other_case same ExecAuto.YQB $lists/plain.new
  check other_case [ "$(ls -a | wc -l)" = 3 ]

  case_dir stale_work_file
  cp $lists/plain.old execauto.yqb
  printf 'half a list from a run that was cut' >"$work"
  run
  check stale_work_file [ "$said" = "$added" ] && check stale_work_file [ $status = 0 ]
  check stale_work_file same execauto.yqb $lists/plain.new
  check stale_work_file [ ! -e "$work" ]

  # What the program wrote must be on the disk, not only in the page cache.
  cd / && umount /mnt && mount_fs /dev/vda || { echo "vm: FAIL cannot mount $fs again"; return; }
  cd /mnt/present && check present_on_disk same execauto.yqb $lists/plain.new
  cd /mnt/absent && check absent_on_disk same execauto.yqb $lists/entry.new
  cd / && umount /mnt
  echo "vm: basic $fs failures $failures"
}

step_cut() {
  mount_fs /dev/vda || { echo "vm: FAIL cannot mount $fs"; return; }
  cp $lists/$size.old /mnt/execauto.yqb
  i=0
  while [ "$i" -lt "${others:-0}" ]; do
    echo "$i" >/mnt/other.$i
    i=$((i + 1))
  done
  umount /mnt && mount_fs /dev/vda && cd /mnt || return
  echo "vm: run"
  run
  echo "vm: said $status $said"
  sleep 1000
}

# The state of the list after the cut, and the next run's answer, the list it
# leaves, and that list again after a remount (the kernel may have set the
# volume read-only meanwhile).
look() { # DEVICE HOW
  if ! mount_fs "$1"; then
    echo "vm: look $2 mount-failed"
    return
  fi
  cd /mnt || return
  before=$(hash_of execauto.yqb)
  files=$(ls -a | grep -vx '\.\|\.\.' | grep -v '^other\.' | tr '\n' ' ')
  run
  after=$(hash_of execauto.yqb)
  # A kernel that finds the volume damaged sets it read-only.
  ro=no
  grep -q '^[^ ]* /mnt [^ ]* ro[,\ ]' /proc/mounts && ro=yes
  cd / && umount /mnt
  if mount_fs "$1"; then
    again=$(hash_of /mnt/execauto.yqb)
    umount /mnt
  else
    again=mount-failed
  fi
  echo "vm: look $2 list $before next $status after $after again $again read-only $ro files $files said $said"
}

step_check() {
  look /dev/vda as-is
  repair_fs /dev/vdb >/tmp/repair.log 2>&1
  echo "vm: repair status $?"
  look /dev/vdb repaired
  dmesg | grep -iE 'fat-fs|exfat|ntfs3|ext4-fs|xfs|btrfs|error|read-only' | grep -v 'ommand line' |
    tail -n 60 | sed 's/^/vm: dmesg /'
}

# A volume the kernel finds damaged: the run must not answer success, and
# the volume is then read-only; after the repair a run adds the entry.
step_damaged() {
  mount_fs /dev/vda && cd /mnt || { echo "vm: FAIL cannot mount $fs"; return; }
  run
  echo "vm: damaged said $status $said"
  check damaged [ "$status" != 0 ]
  check damaged [ "$said" != "$added" ]
  check damaged grep -q '^[^ ]* /mnt [^ ]* ro[,\ ]' /proc/mounts
  cd / && umount /mnt
  repair_fs /dev/vda >/tmp/repair.log 2>&1
  mount_fs /dev/vda && cd /mnt || { echo "vm: FAIL cannot mount $fs after its repair"; return; }
  before=$(hash_of execauto.yqb)
  run
  echo "vm: repaired said $status $said"
  # The repair may have kept the old list, the new one or what was left of
  # either; the run must then leave the entry at the top, on the disk.
  if [ "$before" = "$(hash_of $lists/plain.new)" ]; then
    check repaired [ "$said" = "$already" ] && check repaired [ $status = 1 ]
  else
    check repaired [ "$said" = "$added" ] && check repaired [ $status = 0 ]
  fi
  cd / && umount /mnt && mount_fs /dev/vda || { echo "vm: FAIL cannot mount $fs again"; return; }
  head -c "$(wc -c <$lists/entry.new)" /mnt/execauto.yqb >/tmp/top
  check repaired same /tmp/top $lists/entry.new
  umount /mnt
  dmesg | grep -i 'fat-fs' | sed 's/^/vm: dmesg /'
  echo "vm: damaged failures $failures"
}

case $what in
  damaged) step_damaged ;;
  basic) step_basic ;;
  cut) step_cut ;;
  check) step_check ;;
  *) echo "vm: FAIL unknown step $1" ;;
esac
