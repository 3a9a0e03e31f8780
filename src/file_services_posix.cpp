// file_services_posix.cpp - the file services of the run over the POSIX calls.
#include "file_services.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// The read-only attribute of DOS is a clear owner-write bit here. It holds
// for the superuser too, who could otherwise write anything.
bool read_only(const struct stat &st) { return (st.st_mode & S_IWUSR) == 0; }

bool usable_work_file(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && !read_only(st);
}

bool same_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(*a) != lower(*b))
      return false;
  }
  return *a == *b;
}

} // namespace

Handle lock_directory() {
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return none;
  int rc;
  do
    rc = flock(dir, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(dir);
    return none;
  }
  return dir;
}

Handle open_work(Handle dir, const char *name) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST)
    return fd;

  // It exists: look at it before opening it, and again at what was opened.
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !usable_work_file(st))
    return none;
  fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return none;
  if (fstat(fd, &st) != 0 || !usable_work_file(st) || ftruncate(fd, 0) != 0) {
    close(fd);
    return none;
  }
  return fd;
}

Lookup find_file(Handle dir, const char *name, std::span<char> found) {
  std::size_t length = std::strlen(name);
  if (found.size() <= length)
    return Lookup::failed;
  std::memcpy(found.data(), name, length + 1);
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return Lookup::found;
  if (errno != ENOENT)
    return Lookup::failed;

  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0)
      close(fd);
    return Lookup::failed;
  }
  Lookup result = Lookup::absent;
  errno = 0;
  while (const struct dirent *e = readdir(d)) {
    if (same_ignoring_case(e->d_name, name) &&
        (result == Lookup::absent || std::strcmp(e->d_name, found.data()) < 0)) {
      std::memcpy(found.data(), e->d_name, length + 1);
      result = Lookup::found;
    }
  }
  if (errno != 0)
    result = Lookup::failed;
  closedir(d);
  return result;
}

Handle open_list(Handle dir, const char *name, bool &replaceable) {
  struct stat link;
  if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0)
    return none;
  if (!S_ISREG(link.st_mode) && !S_ISLNK(link.st_mode))
    return none;
  int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return none;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return none;
  }
  replaceable = !S_ISLNK(link.st_mode) && !read_only(st);
  return fd;
}

long read_block(Handle file, std::span<char> buffer) {
  ssize_t n;
  do
    n = read(file, buffer.data(), buffer.size());
  while (n < 0 && errno == EINTR);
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

bool write_output(std::span<const char> bytes) { return write_all(STDOUT_FILENO, bytes); }

bool keep_attributes(Handle work, Handle list) {
  // Only what differs is set: file systems without owners or modes (FAT
  // through FUSE) refuse the calls, yet give both files the same ones. The
  // owner goes first, since a change of owner clears the set-user-ID bits.
  struct stat want;
  struct stat have;
  if (fstat(list, &want) != 0 || fstat(work, &have) != 0)
    return false;
  if ((want.st_uid != have.st_uid || want.st_gid != have.st_gid) &&
      (fchown(work, want.st_uid, want.st_gid) != 0 || fstat(work, &have) != 0))
    return false;
  return (want.st_mode & 07777) == (have.st_mode & 07777) ||
         fchmod(work, want.st_mode & 07777) == 0;
}

bool sync(Handle file) { return fsync(file) == 0; }

bool close_file(Handle file) { return close(file) == 0; }

bool replace(Handle dir, const char *from, const char *to) {
  return renameat(dir, from, dir, to) == 0;
}

bool sync_directory(Handle dir) { return fsync(dir) == 0; }

void discard(Handle dir, const char *name, Handle file) {
  if (unlinkat(dir, name, 0) != 0 && file != none)
    (void)ftruncate(file, 0);
}

} // namespace files
