// file_services_posix.cpp - the file services of the run over the POSIX calls.
#include "file_services.hpp"
#include "list_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio> // renameat
#include <cstring>
#include <ctime>

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace files {

namespace {

// fstat as the C library makes it, with a name of the run's own: the library
// passes one from its constants, which maps in a stretch of them that nothing
// else in the run reads, about 100 KiB of its memory.
int fstat_of(int fd, struct stat &st) { return fstatat(fd, "", &st, AT_EMPTY_PATH); }

// The read-only attribute of DOS is a clear owner-write bit here. It holds
// for the superuser too, who could otherwise write anything.
bool read_only(const struct stat &st) { return (st.st_mode & S_IWUSR) == 0; }

bool usable_work_file(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && !read_only(st);
}

// Whether a look at a name or an open file failed because the file is gone:
// at an open file, NFS answers so (ESTALE) once another machine removed it,
// and a FUSE file system (ENOENT) when the removal came before it counted the
// file as open.
bool gone(int error) { return error == ESTALE || error == ENOENT; }

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(*a) != lower(*b))
      return false;
  }
  return *a == *b;
}

long long nanoseconds(const struct timespec &t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// When the run began to look at the list: a change made after it can have the
// same time as one made before only when that was less than a step of the
// system's clock for file times before it.
long long looked_at = 0;

// Whether the times of a file may not tell an edit made now from its last
// change: whole seconds (of a file system that keeps no more, or of FAT,
// whose writes may not move them), or a last change too close to the look.
// The coarse clock that stamps file times lags the true time by up to a
// step, hence two steps.
bool times_unsure(const struct stat &st) {
  struct timespec step;
  if ((st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) ||
      clock_getres(CLOCK_REALTIME_COARSE, &step) != 0)
    return true;
  return nanoseconds(st.st_ctim) + 2 * nanoseconds(step) > looked_at;
}

Version version_of(const struct stat &st) {
  return {.device = static_cast<unsigned long long>(st.st_dev),
          .file = static_cast<unsigned long long>(st.st_ino),
          .size = static_cast<unsigned long long>(st.st_size),
          .written_seconds = st.st_mtim.tv_sec,
          .written_fraction = st.st_mtim.tv_nsec,
          .changed_seconds = st.st_ctim.tv_sec,
          .changed_fraction = st.st_ctim.tv_nsec,
          .times_unsure = times_unsure(st)};
}

// Looks at the name itself (or, for the name "", at the file that dir is), as
// the server sees it on a network share rather than from the client's cache
// of its attributes; where the system cannot be told so, as it can. The
// folder is looked at afresh first: the NFS client trusts the names it has
// cached in a folder until it finds the folder changed.
bool look_afresh(int dir, const char *name, struct stat &st) {
  int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  struct statx x;
  if (name[0] != '\0')
    (void)statx(dir, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                &x); // failed, it leaves the name's look to the cache
  if (statx(dir, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) != 0)
    return errno == ENOSYS && fstatat(dir, name, &st, flags) == 0;
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)};
  st.st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), static_cast<long>(x.stx_ctime.tv_nsec)};
  return true;
}

// Whether the name is the file itself, not a link to it. Unknown when either
// cannot be looked at; absent when nothing has the name. Both are looked at
// afresh: a network client's cache may still show a name that another
// machine has removed (a file that it still holds open has no link left),
// and the name counts as absent then. A file that the server no longer has
// (its handle stale, or not found) is not what any name leads to. The SMB
// client looks at an open file by the name it has for it: once it has lost
// its connection and the server has removed the file, a look at the file
// shows whatever the server has at that name. A size, when given, is the
// file's as the run wrote it, and tells the two apart.
enum class Naming { same, other, absent, unknown };

Naming naming(int dir, const char *name, int file, off_t size = -1) {
  struct stat at_name;
  struct stat st;
  if (!look_afresh(dir, name, at_name))
    return gone(errno) ? Naming::absent : Naming::unknown;
  if (at_name.st_nlink == 0)
    return Naming::absent;
  if (!look_afresh(file, "", st))
    return gone(errno) ? Naming::other : Naming::unknown;
  return same_inode(at_name, st) && (size < 0 || at_name.st_size == size) ? Naming::same
                                                                          : Naming::other;
}

// When the run's waits for the lock must end, -1 before its first, and when
// it last took the lock, -1 while it holds none: its own turns, however long
// a large list on a slow disk makes them, are no wait.
long long give_up = -1;
long long taken_at = -1;

// Whether the folder is on an SMB share, as the run found when it last took
// the lock.
bool smb_share = false;

// The umask that the run was started with, which a new list's rights follow
// (start gives the process another).
mode_t user_mask = 0;

// The monotonic clock in nanoseconds, -1 when it cannot be read.
long long monotonic_now() {
  struct timespec now;
  return clock_gettime(CLOCK_MONOTONIC, &now) == 0 ? nanoseconds(now) : -1;
}

// How long the run has waited for the lock in all: a run's waits together end
// most_wait_ms after its first, not counting the turns it had in between.
bool waited_too_long() {
  long long now = monotonic_now();
  if (now < 0)
    return true;
  if (give_up < 0)
    give_up = now + most_wait_ms * 1'000'000LL;
  return now > give_up;
}

// Pauses between two tries at something another run holds. errno is kept.
void pause_a_little() {
  int error = errno;
  constexpr struct timespec pause = {0, 10'000'000};
  (void)nanosleep(&pause, nullptr); // woken early, it only looks again sooner
  errno = error;
}

// What came of a try at the lock: taken, refused, or the file is gone on a
// network share (another machine removed it), so the name must be looked at
// again.
enum class Locked { taken, refused, gone };

// The byte of the work file that the lock is taken on, far past any text: SMB
// locks are mandatory, and a lock on the text would keep others from reading
// the new list that the work file becomes, while its last holders let go.
// Whoever locks the whole file locks this byte too, and so does the DOS
// program, whose lock reaches 2 GiB less a byte: runs of both on one network
// drive take turns.
constexpr off_t lock_byte = 0x7ffffffe;

// The calls that take, look at and let go of the lock: open file description
// locks, and the process's own where the system lacks them or on an SMB
// share. The SMB client gives the next opening of a file on the machine with
// the same flags the server's handle of one open there already, so the runs
// waiting there share the holder's handle: their open file description locks
// go to the server, which refuses them, but the unlocking of one lets go of
// every lock taken through the handle, the holder's too, and another
// machine's run takes its turn. A process's own lock the client refuses
// itself while another process holds one through the handle, and its
// unlocking lets go of the process's own alone.
int set_lock = F_OFD_SETLK;
int get_lock = F_OFD_GETLK;

// Takes a write lock on lock_byte of file, waiting while a run holds one, but
// not past the bound of all the run's waits: whoever may write the file can
// hold the lock, and another user may have put one of the user's own files at
// the work file's name. Whose run holds it cannot be told from the file's
// owner (a run of the superuser gives its work file the list's owner, and FUSE
// file systems without owners show every file as the mount's), so every holder
// is waited for within the bound. Open file description locks belong to the
// descriptor, not the process; where the system lacks them, the process's own
// locks do as well, since the run opens its work file once. The wait is a
// poll: a blocked wait could be held by a read lock, which anyone who may read
// a work file left from before can take, and which no run ever takes, so a
// look at the lock that finds one ends the wait. On an SMB share (smb) the
// holder is not looked at, and every lock is waited for up to the bound: the
// client answers a look by taking a write lock on the server and then a read
// lock, and dropping what it got, so that it tells of a read lock that nobody
// holds whenever the holder lets go in between, and the looks of runs that
// wait together make each other's tries fail.
Locked lock(int file, bool smb) {
  // The process's own locks on SMB (see set_lock), which the client checks
  // against the machine's other runs before it asks the server.
  if (smb) {
    set_lock = F_SETLK;
    get_lock = F_GETLK;
  }
  for (;;) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = lock_byte;
    range.l_len = 1;
    if (fcntl(file, set_lock, &range) == 0)
      return Locked::taken;
    if (errno == EINVAL && set_lock == F_OFD_SETLK) {
      set_lock = F_SETLK;
      get_lock = F_GETLK;
      continue;
    }
    if (errno == EINTR)
      continue;
    // NFSv3 answers so once another machine has removed the file.
    if (errno == ESTALE)
      return Locked::gone;
    bool held = errno == EAGAIN || errno == EACCES;
    // The SMB client takes the lock on the server, or notes it as its own
    // where it may keep locks to itself, before it checks the locks of the
    // machine's other runs: one that the run before has let go of on the
    // server but not yet on the machine refuses the try, and the lock
    // taken stays with the file, where it holds up every run until the
    // last handle on the file closes. A refused try lets go of it; where
    // nothing was taken, the client has nothing to send.
    if (held && smb) {
      struct flock taken = range;
      taken.l_type = F_UNLCK;
      (void)fcntl(file, set_lock, &taken); // failed, the close lets go of it
    }
    if (!held)
      return Locked::refused;
    if (!smb) {
      if (fcntl(file, get_lock, &range) != 0) {
        if (errno == EINTR)
          continue;
        return errno == ESTALE ? Locked::gone : Locked::refused;
      }
      if (range.l_type == F_RDLCK)
        return Locked::refused;
    }
    if (waited_too_long())
      return Locked::refused;
    pause_a_little();
  }
}

// Whether dir is on an SMB share. A folder that cannot be told is not.
bool on_smb(int dir) {
  struct statfs st;
  if (fstatfs(dir, &st) != 0)
    return false;
  auto type = static_cast<std::uint32_t>(st.f_type);
  return type == SMB2_SUPER_MAGIC || type == CIFS_SUPER_MAGIC;
}

// On SMB, for a work file left from before: the descriptor open for writing
// only that holds its lock (lock_holder), and the one the run reads and
// writes it through (locked_for), which lock_work returned (see there); -1
// otherwise.
int lock_holder = -1;
int locked_for = -1;

// Closes file, letting go first of a lock on it, of the kind the run takes.
// The SMB client sends no unlocking at the close of an open file description
// lock, and may put off the close itself while it keeps a lease, and hand the
// still open file to the next opening on the machine: the lock would outlive
// the run and hold up every run on the share.
int unlock_and_close(int file) {
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  if (file >= 0 && file == locked_for) {
    (void)fcntl(lock_holder, set_lock, &whole); // failed, the close lets go of it
    (void)close(lock_holder);                   // only locked
    lock_holder = locked_for = -1;
  }
  (void)fcntl(file, set_lock, &whole); // failed, the close lets go of it
  return close(file);
}

// Opens, with flags, the file that the descriptor path stands for (one that
// opens nothing, or one open for another use), as that very file, and only
// when it is an ordinary file. -1 with errno ENOENT where the system has no
// /proc to reopen it by.
int open_reached(int path, int flags) {
  struct stat st;
  if (path < 0 || fstat_of(path, st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // The number is spelt out here: snprintf would map in the C library's
  // formatting code, about 130 KiB of the run's memory, for one number.
  char reopen[32] = "/proc/self/fd/";
  std::size_t at = std::strlen(reopen);
  char digits[12];
  std::size_t n = 0;
  for (auto left = static_cast<unsigned>(path); n == 0 || left != 0; left /= 10)
    digits[n++] = static_cast<char>('0' + left % 10);
  while (n > 0)
    reopen[at++] = digits[--n];
  reopen[at] = '\0';
  return open(reopen, flags);
}

// Opens the work file left from before, looking at it before opening it and
// again at what was opened, so that nothing else is ever opened for writing.
// Returns -1 with errno ENOENT when it has gone or been replaced meanwhile,
// as a run before may do, so that the name is tried again.
int open_stale(int dir, const char *name, bool smb) {
  struct stat before;
  struct stat st;
  if (fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // Another run that renews the work file may remove it while it is looked
  // at, which leaves it no links, or put a fresh one at the name before it is
  // opened: then the name is looked at again.
  if (!usable_work_file(before)) {
    errno = before.st_nlink == 0 ? ENOENT : EPERM;
    return -1;
  }
  // Opening for writing checks that the user could have emptied it.
  // It is read too, for what a reset of the DOS program left in it, except
  // on SMB while the run waits for its turn (see lock_work).
  int fd =
      openat(dir, name, (smb ? O_WRONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  // A file that another machine has removed may still be opened through the
  // client's cache, and is then stale on the server; one removed as it was
  // opened may be gone too.
  bool known = fstat_of(fd, st) == 0;
  if (!known || !same_inode(st, before) || !usable_work_file(st)) {
    bool replaced = known ? !same_inode(st, before) || st.st_nlink == 0 : gone(errno);
    (void)close(fd); // never used: nothing written can be lost
    errno = replaced ? ENOENT : EPERM;
    return -1;
  }
  return fd;
}

bool unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

// Extended attributes that are part of the list: the user's own, and the
// security label where the system has one. None that grants rights, such as
// the capabilities of a program (security.capability).
int kept_attribute(const char *name, struct error_context * /*unused*/) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "security.selinux") == 0;
}

constexpr mode_t set_id = S_ISUID | S_ISGID;

// Gives work the permissions and access ACL of list. Files without ACLs, on
// either side, come down to their mode bits. Set-id bits are set while the
// file is open to its owner only, before an ACL or the mode opens it to
// others: nobody else ever writes into a file that has them.
bool keep_permissions(int work, int list, const struct stat &want) {
  if ((want.st_mode & set_id) != 0 && fchmod(work, want.st_mode & (set_id | S_IRWXU)) != 0)
    return false;
  int extended = acl_extended_fd(list);
  if (extended < 0 && !unsupported(errno))
    return false;
  int work_extended = acl_extended_fd(work);
  if (work_extended < 0 && !unsupported(errno))
    return false;
  if (extended == 1 || work_extended == 1) {
    if (perm_copy_fd(nullptr, list, nullptr, work, nullptr) != 0)
      return false;
  }
  // An ACL sets no set-id or sticky bits; a mode is set only where it differs.
  // The system drops a set-group-ID bit that its setter may not give, and
  // clears set-id bits at a write by anyone else, whom the ACL may let in:
  // they are not set again on such text.
  struct stat have;
  if (fstat_of(work, have) != 0 || (have.st_mode & set_id) != (want.st_mode & set_id))
    return false;
  return (have.st_mode & 07777) == (want.st_mode & 07777) ||
         fchmod(work, want.st_mode & 07777) == 0;
}

// Whether the link called name may be followed to the list: it leads to an
// ordinary file, and it is the user's own or the directory owner's. As the
// system does in sticky folders, a link that another user put in a shared
// folder is not followed, which would let them read through the run.
bool followable_link(int dir, const char *name) {
  struct stat link;
  struct stat folder;
  struct stat target;
  return fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
         fstat_of(dir, folder) == 0 && (link.st_uid == geteuid() || link.st_uid == folder.st_uid) &&
         fstatat(dir, name, &target, 0) == 0 && S_ISREG(target.st_mode);
}

// Looks through the directory for name, or else the least name, bytewise,
// that equals it ignoring case, and puts it into found. A directory that
// holds name itself twice is damaged (Linux's exFAT, cut between the writes
// of a rename, leaves the old list and the new under one name): it fails,
// and twice says so.
Lookup list_names(int dir, const char *name, std::span<char> found, bool &twice) {
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0)
      (void)close(fd); // a directory only opened
    return Lookup::failed;
  }
  std::size_t length = std::strlen(name);
  Lookup result = Lookup::absent;
  int exact = 0;
  errno = 0;
  while (const struct dirent *e = readdir(d)) {
    if (!same_ignoring_case(e->d_name, name))
      continue;
    bool itself = std::strcmp(e->d_name, name) == 0;
    exact += itself ? 1 : 0;
    if (exact > 0 && !itself)
      continue;
    if (itself || result == Lookup::absent || std::strcmp(e->d_name, found.data()) < 0) {
      std::memcpy(found.data(), e->d_name, length + 1);
      result = Lookup::found;
    }
  }
  twice = exact > 1;
  if (errno != 0 || twice)
    result = Lookup::failed;
  (void)closedir(d); // a directory only read
  return result;
}

} // namespace

void start() {
  // Without these, a write past `ulimit -f` or into a closed pipe would end
  // the run before it could report the failure or set its own status.
  (void)std::signal(SIGXFSZ, SIG_IGN); // cannot fail for a valid signal
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The work file, the one file the run makes, is its owner's to write
  // whatever the umask: runs at once, and the next run, would refuse a
  // read-only one.
  user_mask = umask(S_IRWXG | S_IRWXO);
}

Handle open_directory() { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

Handle lock_work(Handle dir, const char *name, bool &fresh) {
  // The lock was let go of just now, after the run's turn: the bound moves
  // on by the length of that turn.
  long long now = monotonic_now();
  if (taken_at >= 0 && give_up >= 0 && now >= 0)
    give_up += now - taken_at;
  taken_at = -1;
  bool smb = on_smb(dir);
  smb_share = smb;
  // The bound starts with the first try; files swapped at the name without
  // end do not hold the run past it either.
  for (;;) {
    if (waited_too_long())
      return none;
    // Owner only: nobody else can open the new list before it has its rights.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    fresh = fd >= 0;
    if (!fresh) {
      if (errno != EEXIST)
        return none;
      // The SMB client answers an opening of a file whose removal by another
      // run is pending with EINVAL. The file goes once the last machine that
      // holds it open closes it: the run waits a little for that, since a
      // try at once would find it still there.
      fd = open_stale(dir, name, smb);
      if (fd < 0 && errno == EINVAL && smb)
        pause_a_little();
      if (fd < 0 && (errno == ENOENT || (errno == EINVAL && smb)))
        continue;
      if (fd < 0)
        return none;
    }
    // A file found is looked at before the lock, as the server sees it, so
    // that a change by its holder meanwhile shows. A file opened through the
    // network client's cache may be gone on the server, and one removed as
    // it was opened gone as well: the name is looked at again. A fresh file
    // is locked at once: a run that opens it meanwhile, as one found, would
    // otherwise take its turn first, and a renewal in that run would
    // remove it.
    struct stat st {};
    if (!fresh && !look_afresh(fd, "", st)) {
      bool lost = gone(errno);
      (void)close(fd); // only opened: nothing was written
      if (lost)
        continue;
      return none;
    }
    struct timespec changed = st.st_ctim;
    Locked got = lock(fd, smb);
    if (got == Locked::gone) {
      (void)close(fd); // gone on the server: nothing was written
      continue;
    }
    if (got == Locked::refused) {
      (void)close(fd); // held past the bound, or by a reader: nothing was written
      return none;
    }
    // A run that held it before may have renamed it into the list or removed
    // it; then the name is tried again. On a network share the look at the
    // name may be the client's cached one, from before another machine's run
    // did so, but the file's own times come from the server once it is
    // locked: a file found that changed while it was waited for was used by
    // its holder, and the name is tried again too; so is a file that has no
    // link left, which its holder removed, whatever name the cache shows.
    struct stat at_name;
    bool named =
        look_afresh(dir, name, at_name) && look_afresh(fd, "", st) && same_inode(at_name, st) &&
        st.st_nlink > 0 &&
        (fresh || (st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec));
    if (named && (fresh || usable_work_file(st))) {
      // The SMB client answers an opening of a name, and a look at it, with
      // a file that a process of the machine holds open for reading under
      // that name, and keeps it there after another machine has renamed it:
      // the runs that waited on it would take the list for the work file,
      // and open the list again and again as one. So they wait on it open
      // for writing only, and the holder opens it for reading and writing
      // once it has its turn, keeping the lock on the first.
      // Without /proc the name is opened, which leads to the locked file,
      // checked as the other.
      constexpr int both_ways = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
      int both = fresh || !smb ? fd : open_reached(fd, both_ways);
      if (both < 0 && errno == ENOENT)
        both = openat(dir, name, both_ways | O_NOFOLLOW);
      struct stat reached;
      if (both != fd && (both < 0 || fstat_of(both, reached) != 0 || !same_inode(reached, st))) {
        bool lost = both >= 0 || gone(errno);
        if (both >= 0)
          (void)close(both);        // only opened
        (void)unlock_and_close(fd); // nothing was written to it
        if (!lost)
          return none;
        pause_a_little();
        continue;
      }
      if (both != fd) {
        lock_holder = fd;
        locked_for = both;
      }
      taken_at = monotonic_now();
      return both;
    }
    (void)unlock_and_close(fd); // nothing was written to it
    if (named)
      return none;
  }
}

Handle renew_work(Handle dir, const char *name, Handle stale) {
  for (bool fresh = false; !fresh;) {
    // Runs leave the name to the locked file; another user who may write
    // the directory may have put a file of their own there, which is left.
    // A name that another machine has removed meanwhile, which the network
    // client's cache still showed, is gone just as well; so is one that
    // leads by now to another of the user's own files, as to another run's
    // fresh work file: the name is then taken again, with all its checks.
    // Another user's file there is left.
    Naming named = naming(dir, name, stale);
    struct stat there;
    bool removed =
        (named == Naming::same && (unlinkat(dir, name, 0) == 0 || gone(errno))) ||
        named == Naming::absent ||
        (named == Naming::other && fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         there.st_uid == geteuid());
    (void)unlock_and_close(stale); // only looked at and locked: its close loses nothing
    if (!removed)
      return none;
    stale = lock_work(dir, name, fresh);
    if (stale == none)
      return none;
  }
  return stale;
}

bool leads_to(Handle dir, const char *name, Handle file) {
  struct stat at_name;
  struct stat st;
  return fstatat(dir, name, &at_name, 0) == 0 && fstat_of(file, st) == 0 && same_inode(at_name, st);
}

bool same_file(Handle a, Handle b) {
  struct stat sa;
  struct stat sb;
  return fstat_of(a, sa) == 0 && fstat_of(b, sb) == 0 && same_inode(sa, sb);
}

Lookup find_file(Handle dir, const char *name, std::span<char> found) {
  std::size_t length = std::strlen(name);
  char upper[32];
  if (found.size() <= length || sizeof upper <= length)
    return Lookup::failed;
  std::memcpy(found.data(), name, length + 1);
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Where the file system matches names ignoring case (FAT, exFAT), the
    // name found may be spelt otherwise in the directory, and the new list
    // keeps that spelling. Such a file system answers to the name in capitals
    // too (through FUSE, under another inode number), and then the listing
    // tells the spelling: the name itself where it is there. A directory that
    // cannot be listed keeps the name given.
    for (std::size_t i = 0; i <= length; ++i)
      upper[i] =
          name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    struct stat other;
    bool twice = false;
    if (fstatat(dir, upper, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
        list_names(dir, name, found, twice) != Lookup::found)
      std::memcpy(found.data(), name, length + 1);
    return twice ? Lookup::failed : Lookup::found;
  }
  if (errno != ENOENT)
    return Lookup::failed;
  bool twice = false;
  return list_names(dir, name, found, twice);
}

namespace {

Handle open_list_once(Handle dir, const char *name, bool &replaceable, Version &version) {
  // Only a link or an ordinary file is opened, not a device or a FIFO, but
  // for a name changed in between. What is decided rests on the file opened:
  // the name may change after the look at it.
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct timespec now;
  looked_at = clock_gettime(CLOCK_REALTIME, &now) == 0 ? nanoseconds(now) : 0; // 0: never sure
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
    return none;
  // The name itself is taken first, to a descriptor that opens nothing, and
  // only an ordinary file is then opened, as that very file: a FIFO or a
  // device put at the name meanwhile is never opened.
  int fd = -1;
  bool link = S_ISLNK(st.st_mode);
  if (!link) {
    int path = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path >= 0) {
      struct stat reached;
      link = fstat_of(path, reached) == 0 && S_ISLNK(reached.st_mode);
      fd = link ? -1 : open_reached(path, flags);
      // Without /proc the name is opened again, never following a link, and
      // must still be the file looked at; a FIFO put there in between may then
      // be opened, though never read.
      if (fd < 0 && errno == ENOENT && !link) {
        fd = openat(dir, name, flags | O_NOFOLLOW);
        if (fd >= 0 && !same_file(fd, path)) {
          (void)close(fd); // only opened
          fd = -1;
        }
      }
      (void)close(path); // opens nothing: its close loses nothing
    }
  }
  replaceable = fd >= 0;
  if (fd < 0 && link) {
    if (!followable_link(dir, name))
      return none;
    // The links are followed once, to a descriptor that opens nothing, and
    // the ordinary file reached is opened as before. The link itself may have
    // been swapped for another between the look and the opening: what was
    // reached must be where a followable link leads now.
    int path = openat(dir, name, O_PATH | O_CLOEXEC);
    if (path >= 0) {
      if (followable_link(dir, name) && leads_to(dir, name, path))
        fd = open_reached(path, flags);
      (void)close(path); // opens nothing: its close loses nothing
    }
  }
  if (fd < 0)
    return none;
  if (fstat_of(fd, st) != 0 || !S_ISREG(st.st_mode)) {
    (void)close(fd); // only opened
    return none;
  }
  replaceable = replaceable && !read_only(st);
  // A network client's times for a file may be its own until it asks the
  // server again (the SMB3 client's, for a file just written, are to the
  // millisecond and differ from the server's): the version is the server's,
  // as at the replacement, where the name is the file itself.
  struct stat by_name;
  bool named = look_afresh(dir, name, by_name) && same_inode(by_name, st);
  version = version_of(named ? by_name : st);
  return fd;
}

} // namespace

Handle open_list(Handle dir, const char *name, bool &replaceable, Version &version) {
  // Right after another machine replaced the list, the SMB client may still
  // take the name for the file it knew there, and answer an opening of the
  // ordinary file there with EINVAL: the run looks at the name afresh, on
  // the server, and tries again, within its bound.
  for (;;) {
    Handle fd = open_list_once(dir, name, replaceable, version);
    struct stat st;
    if (fd != none || errno != EINVAL || !on_smb(dir) || !look_afresh(dir, name, st) ||
        !S_ISREG(st.st_mode) || waited_too_long())
      return fd;
    pause_a_little();
  }
}

long read_block(Handle file, std::span<char> buffer) {
  ssize_t n;
  do
    n = read(file, buffer.data(), buffer.size());
  while (n < 0 && errno == EINTR);
  return n;
}

namespace {

// Moves the look past a hole at look.at, if there is one, and finds where the
// data from there ends. False on an error, or when the file has shrunk to
// less than its size at the start. A system that cannot tell holes (EINVAL)
// has the file read whole.
bool find_data(Handle file, Look &look) {
  off_t data = lseek(file, static_cast<off_t>(look.at), SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    // No data from here on: the rest is a hole, or the file is shorter now.
    struct stat st;
    if (fstat_of(file, st) != 0 || static_cast<unsigned long long>(st.st_size) < look.size)
      return false;
    look.at = look.data_end = look.size;
    return true;
  }
  off_t hole = data < 0 ? -1 : lseek(file, data, SEEK_HOLE);
  if (data < 0 || hole < 0) {
    if (errno != EINVAL)
      return false;
    look.data_end = look.size;
    return true;
  }
  look.at = std::min(static_cast<unsigned long long>(data), look.size);
  look.data_end = std::min(static_cast<unsigned long long>(hole), look.size);
  return true;
}

// The block that stands for a hole: the NUL bytes of a hole hold no letter of
// the word and no end of the text, so one of them does for all.
constexpr char hole_block[1] = {0};

} // namespace

// The list is read, not mapped. Here, searching a cached list of 256 MiB
// through mapped windows of 256 KiB took about 1.05 times as long as one
// read of it with cat, and reading it into the run's block, scanned while it
// is in the cache, about 1.15; but the windows added their size to the run's
// memory, the block nothing, and a mapped read of a hole fills it on tmpfs.
// Holes are skipped, never read, so that the look changes nothing of the
// space the file takes.
long look_block(Handle file, Look &look, std::span<char> buffer, const char *&bytes) {
  if (!look.started) {
    struct stat st;
    if (fstat_of(file, st) != 0)
      return -1;
    look.size = static_cast<unsigned long long>(st.st_size);
    look.started = true;
  }
  look.hole = 0;
  if (look.at < look.size && look.at >= look.data_end) {
    unsigned long long from = look.at;
    if (!find_data(file, look))
      return -1;
    if (look.at > from) {
      look.hole = look.at - from;
      bytes = hole_block;
      return 1;
    }
  }
  if (look.at >= look.size)
    return 0;
  auto want = static_cast<std::size_t>(
      std::min(static_cast<unsigned long long>(buffer.size()), look.data_end - look.at));
  ssize_t n;
  do
    n = pread(file, buffer.data(), want, static_cast<off_t>(look.at));
  while (n < 0 && errno == EINTR);
  // The data ends sooner than it did: the file was cut short meanwhile.
  if (n <= 0)
    return -1;
  bytes = buffer.data();
  look.at += static_cast<unsigned long long>(n);
  return n;
}

bool rewind(Handle file) { return lseek(file, 0, SEEK_SET) == 0; }

bool write_all(Handle file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(file, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_pieces(Handle file, std::span<const std::span<const char>> pieces) {
  // One call writes as many pieces as there is room for here; a part of a
  // piece that a short write leaves is written by the next.
  constexpr std::size_t most = 64;
  iovec io[most];
  std::size_t done = 0; // bytes of the first piece already written
  for (;;) {
    while (!pieces.empty() && done == pieces.front().size()) {
      pieces = pieces.subspan(1);
      done = 0;
    }
    if (pieces.empty())
      return true;
    std::size_t count = std::min(pieces.size(), most);
    for (std::size_t i = 0; i < count; ++i)
      io[i] = {const_cast<char *>(pieces[i].data()), pieces[i].size()};
    io[0] = {const_cast<char *>(pieces[0].data() + done), pieces[0].size() - done};
    ssize_t n = writev(file, io, static_cast<int>(count));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t taken = std::min(left, pieces.front().size() - done);
      done += taken;
      left -= taken;
      if (done == pieces.front().size()) {
        pieces = pieces.subspan(1);
        done = 0;
      }
    }
  }
}

bool write_output(std::span<const char> bytes) { return write_all(STDOUT_FILENO, bytes); }

bool keep_attributes(Handle work, Handle list) {
  // Owner first, since a change of owner clears the set-id bits; extended
  // attributes before the permissions, which may forbid writing them. Only
  // what differs is set: file systems without owners or modes (FAT through
  // FUSE) refuse the calls, yet give both files the same ones.
  struct stat want;
  struct stat have;
  if (fstat_of(list, want) != 0 || fstat_of(work, have) != 0)
    return false;
  // A file given to another owner may be written by them from then on, and
  // before its set-id bits are set again (the change of owner clears them):
  // they would be given to text that the owner chose. Such a list is not
  // replaced. Capabilities, which the change of owner clears too, are never
  // copied (see kept_attribute).
  if ((want.st_mode & set_id) != 0 && want.st_uid != have.st_uid)
    return false;
  if ((want.st_uid != have.st_uid || want.st_gid != have.st_gid) &&
      fchown(work, want.st_uid, want.st_gid) != 0)
    return false;
  if (attr_copy_fd(nullptr, list, nullptr, work, kept_attribute, nullptr) != 0)
    return false;
  return keep_permissions(work, list, want);
}

bool new_file_attributes(Handle /*dir*/, Handle work) {
  // The work file was made for its owner only; the new list gets what a
  // file made with mode 0666 gets: the directory's default ACL where it has
  // one, else 0666 less the umask.
  acl_t acl = acl_get_file(".", ACL_TYPE_DEFAULT);
  if (acl == nullptr && !unsupported(errno))
    return false;
  if (acl != nullptr && acl_entries(acl) > 0) {
    // As the system does for a new file: the owner, group (or mask) and
    // other entries lose what mode 0666 lacks, the execute permission.
    bool has_mask = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK)
        has_mask = true;
    }
    bool ok = true;
    for (int which = ACL_FIRST_ENTRY; ok && acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      acl_permset_t permset;
      ok = acl_get_tag_type(entry, &tag) == 0 && acl_get_permset(entry, &permset) == 0;
      if (ok && (tag == ACL_USER_OBJ || tag == ACL_OTHER || tag == ACL_MASK ||
                 (tag == ACL_GROUP_OBJ && !has_mask)))
        ok = acl_delete_perm(permset, ACL_EXECUTE) == 0 && acl_set_permset(entry, permset) == 0;
    }
    ok = ok && acl_set_fd(work, acl) == 0;
    (void)acl_free(acl); // frees memory only
    return ok;
  }
  if (acl != nullptr)
    (void)acl_free(acl); // frees memory only
  struct stat have;
  mode_t want = 0666 & ~user_mask;
  if (fstat_of(work, have) != 0)
    return false;
  // A file system that keeps no modes (FAT through FUSE) gives every new
  // file the same one, and this file has it. One that keeps no owners
  // either (exFAT through FUSE) shows the file that this run made as the
  // mount's owner's, and refuses everyone else the change: its mode is the
  // mount's, whoever asks.
  return (have.st_mode & 07777) == want || fchmod(work, want) == 0 || unsupported(errno) ||
         (errno == EPERM && have.st_uid != geteuid());
}

bool sync(Handle file) { return fsync(file) == 0; }

bool close_file(Handle file) { return unlock_and_close(file) == 0; }

namespace {

// Renames from to to, which must be free: a file made at to meanwhile is
// never overwritten. File systems without a renaming that refuses to replace
// (EINVAL; glibc gives ENOSYS so too) get a look at the name first.
bool rename_to_free_name(int dir, const char *from, const char *to) {
  if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
    return true;
  struct stat st;
  return (errno == EINVAL || errno == ENOSYS) && fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT && renameat(dir, from, dir, to) == 0;
}

enum class Steps { not_made, made, set_aside_changed };

// Whether the file set aside is still the list of the version copied: its
// rename changed only its change time.
bool set_aside_is(const struct stat &st, const Version &list) {
  Version now = version_of(st);
  return now.device == list.device && now.file == list.file && now.size == list.size &&
         now.written_seconds == list.written_seconds &&
         now.written_fraction == list.written_fraction;
}

// Renames from over to on an SMB share. The server refuses to rename over a
// file that another program holds open, and the Linux client then removes
// that file and tries again: its removal pending until that program closes
// it, the name is still taken, the rename fails, and the list goes with the
// last close. So the list goes aside under the backup name first, which is
// refused as a whole where it cannot be moved, and the work file takes its
// free name; a run cut in between leaves the backup beside the new list,
// or the backup and the work file that holds the new list made of it, which
// the next run puts right as it does what earlier versions of the DOS
// program left.
Steps replace_in_steps(int dir, int work, off_t written, const Version &list, const char *from,
                       const char *to) {
  if (!rename_to_free_name(dir, to, list_rules::backup_name))
    return Steps::not_made;
  if (!rename_to_free_name(dir, from, to)) {
    // Failed, the next run gives the backup its name back.
    (void)rename_to_free_name(dir, list_rules::backup_name, to);
    return Steps::not_made;
  }
  // The renames go by name, and the version was checked before them: a run
  // whose lock the server gave away while it was cut off or held up moves
  // whatever has the names by then, as another machine's new list or an
  // edit made meanwhile. The backup goes only when it is the list copied
  // and the list is this run's own file; otherwise it is left for the user,
  // and the run fails.
  struct stat aside;
  if (!look_afresh(dir, list_rules::backup_name, aside) || !set_aside_is(aside, list))
    return Steps::set_aside_changed;
  if (naming(dir, to, work, written) == Naming::same)
    (void)unlinkat(dir, list_rules::backup_name, 0); // failed, the next run removes it
  return Steps::made;
}

} // namespace

Kind kind_of(Handle dir, const char *name) {
  struct stat st;
  struct stat folder;
  // As the server sees it: another machine's run may have removed the file
  // just now.
  if (!look_afresh(dir, name, st))
    return gone(errno) ? Kind::absent : Kind::failed;
  // On SMB a removed file that a program still holds open keeps its name,
  // with no link, until it is closed.
  if (st.st_nlink == 0)
    return Kind::absent;
  if (fstat_of(dir, folder) != 0)
    return Kind::failed;
  // Another user may plant files under the program's names in a shared
  // folder, or give one of the user's own files such a name: whoever may
  // write a folder that is not sticky may rename any file in it, and the
  // folder's owner may in any case. What a run left is put in the list's
  // place, with the list's rights, so only a file of the user's own, with
  // one link, that nobody else may write, in a folder where nobody but the
  // user and the superuser may name files of the user's, counts as one.
  // A file system of DOS's, or one through FUSE, gives every file and
  // folder one mode, and keeps none: there a file that has the folder's own
  // is taken too, since nobody gains by it what the mode did not give them.
  uid_t user = geteuid();
  bool names_kept =
      (folder.st_uid == user || folder.st_uid == 0) &&
      ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0);
  struct statfs fs;
  bool one_mode = fstatfs(dir, &fs) == 0 && (st.st_mode & 07777) == (folder.st_mode & 07777);
  if (one_mode) {
    auto type = static_cast<std::uint32_t>(fs.f_type);
    one_mode = type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC || type == FUSE_SUPER_MAGIC;
  }
  bool written_by_user = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && names_kept;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == user &&
                 (written_by_user || one_mode)
             ? Kind::file
             : Kind::other;
}

bool remove_file(Handle dir, const char *name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || (unlinkat(dir, name, 0) != 0 && errno != ENOENT))
    return false;
  return fsync(dir) == 0;
}

bool give_name(Handle dir, const char *from, const char *to) {
  if (!rename_to_free_name(dir, from, to))
    return false;
  // FAT writes a renamed entry with its file (see sync_directory).
  int file = openat(dir, to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The rename is made either way: a failed sync can only lose it to a crash
  // before the system writes it, which leaves the backup as it was.
  if (file >= 0) {
    (void)fsync(file);
    (void)close(file); // only synced
  }
  (void)fsync(dir);
  return true;
}

bool replace(Handle dir, Handle work, const char *from, const char *to, const Version *list) {
  // Whoever may write the directory can remove the work file and put a file
  // of their own at its name, or move it, at any moment; and a rename over
  // NFS that is sent again after a lost reply fails though done. The rename
  // goes by name, so the outcome is where the names lead, checked against
  // the work file itself.
  struct stat st;
  struct stat written; // the work file as the run wrote it
  bool renamed = false;
  bool sized = look_afresh(work, "", written);
  if (sized && naming(dir, from, work) == Naming::same) {
    if (list == nullptr) {
      renamed = rename_to_free_name(dir, from, to);
    } else if (look_afresh(dir, to, st) && version_of(st) == *list) {
      // Otherwise the list was changed, moved or replaced while it was
      // copied: the change would be lost.
      Steps steps = Steps::not_made;
      if (smb_share)
        steps = replace_in_steps(dir, work, written.st_size, *list, from, to);
      else if (renameat(dir, from, dir, to) == 0)
        steps = Steps::made;
      if (steps == Steps::set_aside_changed)
        return false;
      renamed = steps == Steps::made;
    }
  }
  // A name that cannot be looked at after a rename done is taken to be where
  // the rename put the work file; otherwise only the work file at the name
  // counts.
  Naming now = naming(dir, to, work, sized ? written.st_size : -1);
  return now == Naming::same || (renamed && now == Naming::unknown);
}

bool sync_directory(Handle dir, Handle work) {
  // FAT keeps a file's size and first cluster in its directory entry, which
  // Linux writes with the file, not with the directory: the renamed entry
  // reaches the disk with a sync of the renamed file.
  if (fsync(work) != 0 || fsync(dir) != 0)
    return false;
  // Syncs on a file system set read-only after an error succeed, and write
  // nothing.
  struct statvfs st;
  return fstatvfs(dir, &st) == 0 && (st.f_flag & ST_RDONLY) == 0;
}

void discard(Handle dir, const char *name, Handle work) {
  // Whoever may write the directory may have moved the work file, into the
  // list's place too, and put a file of their own at its name: only the
  // work file itself is removed. It is never emptied through the descriptor
  // when it cannot be removed: between any look at the names and the
  // emptying, another could move it into the list's place.
  Naming named = work == none ? Naming::unknown : naming(dir, name, work);
  if (named == Naming::same || named == Naming::unknown)
    (void)unlinkat(dir, name, 0); // left for the next run to replace when it fails
}

} // namespace files
