// floor.cpp - the least work that any program replacing the list durably must
// do, as a peer to time add-quorvant against: it reads execauto.yqb in the
// current directory in 64 KiB blocks, writes the entry and then the blocks
// unchanged to a new file, syncs that, renames it over the list and syncs the
// directory. It searches nothing and applies no text rule; the exit status is
// 0 when the list was replaced.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

char block[64 << 10];

bool write_all(int fd, const char *bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool replace_list() {
  constexpr char entry[] = "QUORVANT\r\nNON\r\n1\r\n\r\n\r\n";
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int list = open("execauto.yqb", O_RDONLY | O_CLOEXEC);
  int work = open("floor.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (dir < 0 || list < 0 || work < 0 || !write_all(work, entry, sizeof entry - 1))
    return false;
  ssize_t n;
  while ((n = read(list, block, sizeof block)) > 0)
    if (!write_all(work, block, static_cast<std::size_t>(n)))
      return false;
  return n == 0 && fsync(work) == 0 && rename("floor.tmp", "execauto.yqb") == 0 && fsync(dir) == 0;
}

} // namespace

int main() {
  // The files still open are closed by the exit, as they would be by a program
  // that had nothing more to do.
  bool replaced = replace_list();
  if (!replaced)
    std::perror("floor");
  return replaced ? 0 : 1;
}
