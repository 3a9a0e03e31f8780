// hold_file.cpp - a helper of the end-to-end cases under Wine: another
// program that has a file open.
//
//   hold_file NAME ACCESS SHARING [MS]
//
// opens the existing file NAME for ACCESS, shared for SHARING (each a word of
// the letters r, w and d, for reading, writing and deleting, or - for none;
// ACCESS a asks for the file's attributes alone, as an indexer or a virus
// scanner does). It prints "held" and keeps the file open until it is killed,
// for MS milliseconds or else a minute at most, or prints "refused" and the
// error, and ends with status 1.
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

} // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5)
    return 2;
  wchar_t name[MAX_PATH];
  if (MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name, MAX_PATH) == 0)
    return 2;
  DWORD ms = argc == 5 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 60'000;
  HANDLE file =
      CreateFileW(name, flags(argv[2], GENERIC_READ, GENERIC_WRITE, DELETE, FILE_READ_ATTRIBUTES),
                  flags(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, 0), nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  (void)std::fflush(stdout); // a failure shows as a case that waits in vain
  Sleep(ms);
  return CloseHandle(file) ? 0 : 1;
}
