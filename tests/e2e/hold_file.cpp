// hold_file.cpp - a helper of the end-to-end cases under Wine: another
// program that has a file open.
//
//   hold_file NAME ACCESS SHARING [MS [TIMES GAP]]
//
// opens the existing file NAME for ACCESS, shared for SHARING (each a word of
// the letters r, w and d, for reading, writing and deleting, or - for none;
// ACCESS a asks for the file's attributes alone, as an indexer or a virus
// scanner does). It prints "held" and keeps the file open until it is killed,
// for MS milliseconds or else a minute at most, or prints "refused" and the
// error, and ends with status 1.
//
// Given TIMES, it takes turns at NAME as a run does at its work file, TIMES
// times: it creates NAME anew (waiting while it exists), holds it for MS,
// removes it, and leaves the name free for GAP milliseconds. It prints "held"
// once it holds NAME the first time, and holds it a second longer then, so
// that a run started meanwhile finds it held.
#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace {

DWORD flags(const char *letters, DWORD read, DWORD write, DWORD remove, DWORD attributes) {
  DWORD result = 0;
  for (const char *c = letters; *c != '\0'; ++c)
    result |= *c == 'r'   ? read
              : *c == 'w' ? write
              : *c == 'd' ? remove
              : *c == 'a' ? attributes
                          : 0;
  return result;
}

DWORD number(const char *text) { return static_cast<DWORD>(std::strtoul(text, nullptr, 10)); }

void say_held() {
  std::puts("held");
  (void)std::fflush(stdout); // a failure shows as a case that waits in vain
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5 && argc != 7)
    return 2;
  wchar_t name[MAX_PATH];
  if (MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name, MAX_PATH) == 0)
    return 2;
  DWORD access = flags(argv[2], GENERIC_READ, GENERIC_WRITE, DELETE, FILE_READ_ATTRIBUTES);
  DWORD sharing = flags(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, 0);
  DWORD ms = argc >= 5 ? number(argv[4]) : 60'000;
  if (argc == 7) {
    for (DWORD turn = 0, times = number(argv[5]); turn < times; ++turn) {
      HANDLE file = INVALID_HANDLE_VALUE;
      while (file == INVALID_HANDLE_VALUE) {
        file = CreateFileW(name, access | DELETE, sharing, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE)
          Sleep(1);
      }
      if (turn == 0)
        say_held();
      Sleep(turn == 0 ? ms + 1'000 : ms);
      if (!CloseHandle(file))
        return 1;
      Sleep(number(argv[6]));
    }
    return 0;
  }
  HANDLE file =
      CreateFileW(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  say_held();
  Sleep(ms);
  return CloseHandle(file) ? 0 : 1;
}
