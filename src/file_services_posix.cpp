// file_services_posix.cpp - the file services of the run over the POSIX calls.
#include "file_services.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace files {

namespace {

// The read-only attribute of DOS is a clear owner-write bit here. It holds
// for the superuser too, who could otherwise write anything.
bool read_only(const struct stat &st) { return (st.st_mode & S_IWUSR) == 0; }

bool usable_work_file(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && !read_only(st);
}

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

Version version_of(const struct stat &st) {
  return {static_cast<unsigned long long>(st.st_dev),
          static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// Takes a write lock on the whole of file, waiting while a run holds one.
// Open file description locks belong to the descriptor, not the process;
// where the system lacks them, the process's own locks do as well, since the
// run opens its work file once. The wait is a poll: a blocked wait could be
// held for ever by a read lock, which anyone who may read a work file left
// from before can take, and which no run ever takes. Such a lock is not
// waited for.
bool lock(int file, bool wait) {
  int set = F_OFD_SETLK;
  int get = F_OFD_GETLK;
  for (;;) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(file, set, &whole) == 0)
      return true;
    if (errno == EINVAL && set == F_OFD_SETLK) {
      set = F_SETLK;
      get = F_GETLK;
      continue;
    }
    if (errno == EINTR)
      continue;
    if ((errno != EAGAIN && errno != EACCES) || !wait)
      return false;
    if (fcntl(file, get, &whole) != 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (whole.l_type == F_RDLCK)
      return false;
    if (whole.l_type == F_WRLCK) {
      constexpr struct timespec pause = {0, 10'000'000};
      (void)nanosleep(&pause, nullptr); // woken early, it only looks again sooner
    }
  }
}

// Opens the work file left from before, looking at it before opening it and
// again at what was opened, so that nothing else is ever opened for writing.
// Returns -1 with errno ENOENT when it has gone or been replaced meanwhile,
// as a run before may do, so that the name is tried again.
int open_stale(int dir, const char *name) {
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
  int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  bool known = fstat(fd, &st) == 0;
  if (!known || !same_inode(st, before) || !usable_work_file(st)) {
    bool replaced = known && (!same_inode(st, before) || st.st_nlink == 0);
    (void)close(fd); // never used: nothing written can be lost
    errno = replaced ? ENOENT : EPERM;
    return -1;
  }
  return fd;
}

bool unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

// Extended attributes that are part of the list: the user's own, and the
// security label where the system has one.
int kept_attribute(const char *name, struct error_context * /*unused*/) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "security.selinux") == 0;
}

// Gives work the permissions and access ACL of list. Files without ACLs, on
// either side, come down to their mode bits.
bool keep_permissions(int work, int list, const struct stat &want) {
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
  struct stat have;
  if (fstat(work, &have) != 0)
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
         fstat(dir, &folder) == 0 && (link.st_uid == geteuid() || link.st_uid == folder.st_uid) &&
         fstatat(dir, name, &target, 0) == 0 && S_ISREG(target.st_mode);
}

// Looks through the directory for name, or else the least name, bytewise,
// that equals it ignoring case, and puts it into found.
Lookup list_names(int dir, const char *name, std::span<char> found) {
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0)
      (void)close(fd); // a directory only opened
    return Lookup::failed;
  }
  std::size_t length = std::strlen(name);
  Lookup result = Lookup::absent;
  bool exact = false;
  errno = 0;
  while (const struct dirent *e = readdir(d)) {
    if (exact || !same_ignoring_case(e->d_name, name))
      continue;
    exact = std::strcmp(e->d_name, name) == 0;
    if (exact || result == Lookup::absent || std::strcmp(e->d_name, found.data()) < 0) {
      std::memcpy(found.data(), e->d_name, length + 1);
      result = Lookup::found;
    }
  }
  if (errno != 0)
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
}

Handle open_directory() { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

Handle lock_work(Handle dir, const char *name, bool &fresh) {
  for (;;) {
    // Owner only: nobody else can open the new list before it has its rights.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    fresh = fd >= 0;
    if (!fresh) {
      if (errno != EEXIST)
        return none;
      fd = open_stale(dir, name);
      if (fd < 0 && errno == ENOENT)
        continue;
      if (fd < 0)
        return none;
    }
    // Another user's work file in use is not waited for: nobody may hold up
    // the runs of others for longer than a run takes.
    struct stat st;
    bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    if (!lock(fd, own)) {
      (void)close(fd); // locked by another, or not at all: nothing was written
      return none;
    }
    // A run that held it before may have renamed it into the list or removed
    // it; then the name is tried again.
    struct stat at_name;
    bool named = fstatat(dir, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &st) == 0 &&
                 same_inode(at_name, st);
    if (named && (fresh || usable_work_file(st)))
      return fd;
    (void)close(fd); // nothing was written to it
    if (named)
      return none;
  }
}

Handle renew_work(Handle dir, const char *name, Handle stale) {
  for (bool fresh = false; !fresh;) {
    // Under the lock, the name is known to be the stale file's.
    bool removed = unlinkat(dir, name, 0) == 0;
    (void)close(stale); // only looked at and locked: its close loses nothing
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
  return fstatat(dir, name, &at_name, 0) == 0 && fstat(file, &st) == 0 && same_inode(at_name, st);
}

bool same_file(Handle a, Handle b) {
  struct stat sa;
  struct stat sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && same_inode(sa, sb);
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
    if (fstatat(dir, upper, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
        list_names(dir, name, found) != Lookup::found)
      std::memcpy(found.data(), name, length + 1);
    return Lookup::found;
  }
  if (errno != ENOENT)
    return Lookup::failed;
  return list_names(dir, name, found);
}

Handle open_list(Handle dir, const char *name, bool &replaceable, Version &version) {
  // Only a link or an ordinary file is opened, not a device or a FIFO, but
  // for a name changed in between. What is decided rests on the file opened:
  // the name may change after the look at it.
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
    return none;
  int fd = S_ISREG(st.st_mode) ? openat(dir, name, flags | O_NOFOLLOW) : -1;
  replaceable = fd >= 0;
  if (fd < 0 && (S_ISLNK(st.st_mode) || errno == ELOOP)) {
    if (!followable_link(dir, name))
      return none;
    fd = openat(dir, name, flags);
    // The link may have been swapped for another between the look and the
    // opening: what was opened must be where a followable link leads now.
    if (fd >= 0 && !(followable_link(dir, name) && leads_to(dir, name, fd))) {
      (void)close(fd); // only opened
      return none;
    }
  }
  if (fd < 0)
    return none;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)close(fd); // only opened
    return none;
  }
  replaceable = replaceable && !read_only(st);
  version = version_of(st);
  return fd;
}

long read_block(Handle file, std::span<char> buffer) {
  ssize_t n;
  do
    n = read(file, buffer.data(), buffer.size());
  while (n < 0 && errno == EINTR);
  return n;
}

namespace {

// Looking through a file costs less mapped than read when the windows are
// large enough; they are kept small all the same, since what is mapped counts
// as the run's memory.
constexpr unsigned long long window_size = 256 << 10;

// The look whose window is mapped now, for a bus error to be turned into a
// failed look, and whether one was.
Look *volatile mapped_look = nullptr;
volatile std::sig_atomic_t window_lost = 0;
long page_size = 0;

// A file that shrinks under a window makes the pages of the window past its
// new end raise SIGBUS when they are read. Those pages are then replaced by
// pages of zeros, so that the reading goes on to the end of the window, and
// the look fails at its next block. (mmap, though not on POSIX's list of
// calls safe in a handler, is a plain system call on Linux.) Any other bus
// error ends the run as it would have without the handler.
void on_bus_error(int /*signal*/, siginfo_t *info, void * /*context*/) {
  const Look *look = mapped_look;
  const auto *at = static_cast<const char *>(info->si_addr);
  if (info->si_code == BUS_ADRERR && look != nullptr && at >= look->window &&
      at < look->window + look->mapped) {
    auto from = static_cast<unsigned long long>(at - look->window) &
                ~static_cast<unsigned long long>(page_size - 1);
    void *zeros = mmap(const_cast<char *>(look->window + from), look->mapped - from, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      window_lost = 1;
      return;
    }
  }
  // Raised again once the handler returns, it does what it does by default.
  (void)std::signal(SIGBUS, SIG_DFL);
  (void)std::raise(SIGBUS);
}

bool start_look(Handle file, Look &look) {
  struct stat st;
  if (fstat(file, &st) != 0)
    return false;
  look.size = static_cast<unsigned long long>(st.st_size);
  page_size = sysconf(_SC_PAGESIZE);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  look.started = page_size > 0 && sigemptyset(&action.sa_mask) == 0 &&
                 sigaction(SIGBUS, &action, nullptr) == 0;
  return look.started;
}

} // namespace

long look_block(Handle file, Look &look, std::span<char> buffer, const char *&bytes) {
  bool failed = window_lost != 0 || (!look.started && !start_look(file, look));
  if (failed || look.at >= look.size) {
    end_look(look);
    return failed ? -1 : 0;
  }
  // A window of the size of the last takes its place in one call.
  unsigned long long size = std::min(window_size, look.size - look.at);
  if (look.mapped != size)
    end_look(look);
  void *window = mmap(const_cast<char *>(look.window), size, PROT_READ,
                      MAP_SHARED | (look.window != nullptr ? MAP_FIXED : 0), file,
                      static_cast<off_t>(look.at));
  if (window != MAP_FAILED) {
    look.window = static_cast<const char *>(window);
    look.mapped = size;
    mapped_look = &look;
    bytes = look.window;
    look.at += size;
    return static_cast<long>(size);
  }
  // A file system that cannot map the file has it read.
  end_look(look);
  ssize_t n;
  do
    n = pread(file, buffer.data(), buffer.size(), static_cast<off_t>(look.at));
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    bytes = buffer.data();
    look.at += static_cast<unsigned long long>(n);
  }
  return n;
}

void end_look(Look &look) {
  if (look.window == nullptr)
    return;
  mapped_look = nullptr;
  // Only memory is given back: the call cannot fail for a window mapped.
  (void)munmap(const_cast<char *>(look.window), look.mapped);
  look.window = nullptr;
  look.mapped = 0;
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
  if (fstat(list, &want) != 0 || fstat(work, &have) != 0)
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
  mode_t mask = umask(0);
  (void)umask(mask); // puts back what was there: cannot fail
  struct stat have;
  mode_t want = 0666 & ~mask;
  if (fstat(work, &have) != 0)
    return false;
  // A file system that keeps no modes (FAT through FUSE) gives every new
  // file the same one, and this file has it.
  return (have.st_mode & 07777) == want || fchmod(work, want) == 0 || unsupported(errno);
}

bool sync(Handle file) { return fsync(file) == 0; }

bool close_file(Handle file) { return close(file) == 0; }

bool replace(Handle dir, Handle /*work*/, const char *from, const char *to, const Version *list) {
  struct stat st;
  if (list == nullptr) {
    // A list made meanwhile is never overwritten; file systems without a
    // renaming that refuses to replace get a look at the name first.
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS)
      return false;
    if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return false;
  } else if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) != 0 || version_of(st) != *list) {
    // The list was changed, moved or replaced while it was copied: the
    // change would be lost.
    return false;
  }
  return renameat(dir, from, dir, to) == 0;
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
  // The lock is held, so the name is still the work file's.
  if (unlinkat(dir, name, 0) == 0 || work == none)
    return;
  // The last resort: nothing is left to try when it fails too. The result is
  // kept to be dropped, since glibc's fortified ftruncate warns on a cast.
  int emptied = ftruncate(work, 0);
  (void)emptied;
}

} // namespace files
