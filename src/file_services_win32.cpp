// file_services_win32.cpp - the file services of the run over the Win32 calls.
#include "file_services.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include <windows.h>

namespace files {

namespace {

// The read-only attribute refuses writes to a file; a reparse point is a
// symbolic link or a junction, never the program's own ordinary file.
constexpr DWORD not_a_work_file = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                  FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// The DOS attributes that the new list takes over from the old one.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A name as the wide Win32 calls take it. The program's names are ASCII.
struct Wide {
  wchar_t text[32]{};
};

Wide wide(const char *name) {
  Wide w;
  for (std::size_t i = 0; name[i] != '\0' && i + 1 < std::size(w.text); ++i)
    w.text[i] = static_cast<unsigned char>(name[i]);
  return w;
}

Handle checked(HANDLE h) { return h == INVALID_HANDLE_VALUE ? none : h; }

bool empty_file(HANDLE h) { return rewind(h) && SetEndOfFile(h); }

} // namespace

Handle lock_directory() {
  // Byte ranges of a directory cannot be locked here, so the lock is a mutex
  // named after the directory's identity: its volume and its file index. The
  // system releases it when the process ends, however it ends.
  HANDLE dir = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE)
    return none;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL known = GetFileInformationByHandle(dir, &info);
  CloseHandle(dir);
  if (!known)
    return none;
  char name[64];
  int length = std::snprintf(name, sizeof name, "Global\\add-quorvant-%08lx-%08lx%08lx",
                             info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name)
    return none;
  HANDLE lock = CreateMutexA(nullptr, FALSE, name);
  if (lock == nullptr)
    return none;
  DWORD waited = WaitForSingleObject(lock, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(lock);
    return none;
  }
  return lock;
}

Handle open_work(Handle /*dir*/, const char *name) {
  HANDLE h = CreateFileW(wide(name).text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
    return checked(h);

  // It exists: look at it before opening it, and again at what was opened.
  DWORD attributes = GetFileAttributesW(wide(name).text);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & not_a_work_file) != 0)
    return none;
  h = CreateFileW(wide(name).text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return none;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & not_a_work_file) != 0 || info.nNumberOfLinks != 1 ||
      !empty_file(h)) {
    CloseHandle(h);
    return none;
  }
  return h;
}

Lookup find_file(Handle /*dir*/, const char *name, std::span<char> found) {
  // Names are matched ignoring case by the system; it gives the name as the
  // directory holds it.
  std::size_t length = std::strlen(name);
  if (found.size() <= length)
    return Lookup::failed;
  std::memcpy(found.data(), name, length + 1);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(wide(name).text, &entry);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Lookup::absent
                                                                          : Lookup::failed;
  }
  FindClose(search);
  if (std::wcslen(entry.cFileName) == length &&
      std::all_of(entry.cFileName, entry.cFileName + length, [](wchar_t c) { return c < 128; })) {
    for (std::size_t i = 0; i <= length; ++i)
      found[i] = static_cast<char>(entry.cFileName[i]);
  }
  return Lookup::found;
}

Handle open_list(Handle /*dir*/, const char *name, bool &replaceable) {
  DWORD attributes = GetFileAttributesW(wide(name).text);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return none;
  HANDLE h = CreateFileW(wide(name).text, GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return none;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return none;
  }
  replaceable = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  return h;
}

long read_block(Handle file, std::span<char> buffer) {
  DWORD n = 0;
  if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
    return -1;
  return static_cast<long>(n);
}

bool rewind(Handle file) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
}

bool write_all(Handle file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0)
      return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

bool write_output(std::span<const char> bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && write_all(out, bytes);
}

bool keep_attributes(Handle work, Handle list) {
  // The new list inherits its access rights from the directory, as any new
  // file does; of the old list it keeps the DOS attributes.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(list, &info))
    return false;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = info.dwFileAttributes & kept_attributes;
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(work, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool sync(Handle file) { return FlushFileBuffers(file) != 0; }

bool close_file(Handle file) { return CloseHandle(file) != 0; }

bool replace(Handle /*dir*/, const char *from, const char *to) {
  return MoveFileExW(wide(from).text, wide(to).text,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH has already waited for the rename to reach the disk.
bool sync_directory(Handle /*dir*/) { return true; }

void discard(Handle /*dir*/, const char *name, Handle work) {
  // The work file is open without sharing for deletion, so it is emptied
  // while open and deleted only once closed.
  if (work != none)
    (void)empty_file(work);
  else
    (void)DeleteFileW(wide(name).text);
}

} // namespace files
