// file_services_win32.cpp - the file services of the run over the Win32 calls.
#include "file_services.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>

#include <windows.h>

#include <aclapi.h>

namespace files {

namespace {

// The DOS attributes that the new list takes over from the old one.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The work file is held shared with nobody: while a run has it open, the
// system refuses every other open of it for reading, writing or deleting, on a
// local disk as on a share that several machines use, and nobody can rename
// or remove it. That is the lock, and the name cannot change while it is held.
// A fresh work file is opened with the rights to give it the list's owner and
// rights; one left from before is only looked at and removed, and asking to
// write it checks that the user could have emptied it.
constexpr DWORD fresh_access =
    GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr DWORD stale_access = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;

// Between tries at a work file that another holds. A run that sees the name
// go free after waiting lets a moment pass first: the holder may be replacing
// a work file left from before by a fresh one, and would lose its turn.
constexpr DWORD retry_ms = 10;
constexpr DWORD settle_ms = 100;
// A file being removed keeps its name, and cannot be opened, while another
// program (a virus scanner, say) still has it open: how often to try again.
constexpr int denied_tries = 20;
// A name that exists to a creation but not to an opening (a link that leads
// nowhere), or a work file that stays at its name after its removal (another
// program has it open): how often to look again before giving up.
constexpr int vanished_tries = 50;
// How often to try a list that another program holds shared with nobody.
constexpr int held_list_tries = 200;

// FileDispositionInfoEx, which the MinGW-w64 headers declare only for later
// versions of Windows than they target by default.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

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

bool information(HANDLE h, BY_HANDLE_FILE_INFORMATION &info) {
  return GetFileInformationByHandle(h, &info) != 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

unsigned long long joined(DWORD high, DWORD low) {
  return (static_cast<unsigned long long>(high) << 32) | low;
}

// The version of the file open as h. The system sets its change time at any
// change of the file, so that an edit that kept the write time shows too.
bool version_of(HANDLE h, Version &version) {
  constexpr long long ticks_per_second = 10'000'000; // a FILETIME counts 100 ns
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic{};
  if (!information(h, info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return false;
  version = {info.dwVolumeSerialNumber,
             joined(info.nFileIndexHigh, info.nFileIndexLow),
             joined(info.nFileSizeHigh, info.nFileSizeLow),
             basic.LastWriteTime.QuadPart / ticks_per_second,
             basic.LastWriteTime.QuadPart % ticks_per_second,
             basic.ChangeTime.QuadPart / ticks_per_second,
             basic.ChangeTime.QuadPart % ticks_per_second};
  return true;
}

// Only a name-surrogate reparse point (a symbolic link, a junction, a mount
// point) stands for another file. Other reparse points, such as the
// placeholder of a file kept online, a deduplicated or a compressed file, are
// the file itself, served by a filter of the system.
bool link_or_not(HANDLE h, bool &link) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return false;
  link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
  return true;
}

// A work file left from before must be the program's own ordinary file.
bool usable_stale(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  bool link = true;
  constexpr DWORD refused =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  return GetFileType(h) == FILE_TYPE_DISK && information(h, info) && link_or_not(h, link) &&
         !link && (info.dwFileAttributes & refused) == 0 && info.nNumberOfLinks == 1;
}

// Rights for the work file's owner alone, inherited from nowhere, until the
// file gets its final ones. The owner-rights entry grants them to whoever owns
// the file, which on a share is the user as the server knows them; the
// entry for the user serves where owner rights are not understood (Wine).
struct OwnerOnly {
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(SID) unsigned char owner_rights[SECURITY_MAX_SID_SIZE];
  alignas(ACL) unsigned char acl[sizeof(ACL) +
                                 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

bool make_owner_only(OwnerOnly &o) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD size = 0;
  BOOL known = GetTokenInformation(token, TokenUser, o.user, sizeof o.user, &size);
  (void)CloseHandle(token); // only queried
  if (!known)
    return false;
  PSID user = reinterpret_cast<TOKEN_USER *>(o.user)->User.Sid;
  auto *owner_rights = reinterpret_cast<PSID>(o.owner_rights);
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  auto *acl = reinterpret_cast<PACL>(o.acl);
  if (!InitializeSid(owner_rights, &creator, 1))
    return false;
  *GetSidSubAuthority(owner_rights, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;
  o.attributes = {sizeof o.attributes, &o.descriptor, FALSE};
  return InitializeAcl(acl, sizeof o.acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, owner_rights) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
         InitializeSecurityDescriptor(&o.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&o.descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&o.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Whether the file system keeps owners and access rights: FAT and exFAT do
// not, and give every file the same.
bool keeps_rights(HANDLE h) {
  DWORD flags = 0;
  return !GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool same_sid(PSID a, PSID b) {
  return a == nullptr || b == nullptr ? a == b : EqualSid(a, b) != 0;
}

bool same_acl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  if (a->AceCount != b->AceCount)
    return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void *ace_a = nullptr;
    void *ace_b = nullptr;
    if (!GetAce(a, i, &ace_a) || !GetAce(b, i, &ace_b))
      return false;
    WORD size = static_cast<ACE_HEADER *>(ace_a)->AceSize;
    if (size != static_cast<ACE_HEADER *>(ace_b)->AceSize || std::memcmp(ace_a, ace_b, size) != 0)
      return false;
  }
  return true;
}

// The security of a file: its owner, group and DACL, and whether the DACL
// takes entries from the folder.
struct Security {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool dacl_protected = false;
};

bool read_security(HANDLE h, Security &s) {
  if (GetSecurityInfo(h, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                          DACL_SECURITY_INFORMATION,
                      &s.owner, &s.group, &s.dacl, nullptr, &s.descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(s.descriptor, &control, &revision))
    return false;
  s.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

void free_security(Security &s) {
  if (s.descriptor != nullptr)
    (void)LocalFree(s.descriptor); // frees memory only
}

// Gives work the owner, group and DACL of list, setting only what differs.
bool keep_security(HANDLE work, HANDLE list) {
  if (!keeps_rights(work))
    return true;
  Security want;
  Security have;
  bool ok = read_security(list, want) && read_security(work, have);
  if (ok) {
    SECURITY_INFORMATION change = 0;
    if (!same_sid(want.owner, have.owner))
      change |= OWNER_SECURITY_INFORMATION;
    if (!same_sid(want.group, have.group))
      change |= GROUP_SECURITY_INFORMATION;
    // An unprotected DACL gets its inherited entries from the folder anew,
    // as the list's did.
    if (!same_acl(want.dacl, have.dacl) || want.dacl_protected != have.dacl_protected)
      change |=
          DACL_SECURITY_INFORMATION | (want.dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
    ok = change == 0 || SetSecurityInfo(work, SE_FILE_OBJECT, change, want.owner, want.group,
                                        want.dacl, nullptr) == ERROR_SUCCESS;
  }
  free_security(want);
  free_security(have);
  return ok;
}

bool empty_file(HANDLE h) { return rewind(h) && SetEndOfFile(h); }

// Marks h to be removed when it is closed. Where the file system can, the
// name goes as soon as this handle is closed, even while another program
// still has the file open (NTFS since Windows 10); elsewhere when the last
// handle to it is closed.
bool remove_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (SetFileInformationByHandle(h, file_disposition_info_ex, &posix, sizeof posix))
    return true;
  FILE_DISPOSITION_INFO classic{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic) != 0;
}

// Takes the work file called name, as lock_work says; stale, unless none, is
// a work file left from before that this run holds, to be replaced first.
// Between the removal of a work file and the creation of the next, the name
// is free, and another run may take it: then this run waits its turn.
Handle take_work(const char *name, Handle stale, bool &fresh) {
  OwnerOnly rights;
  bool ready = make_owner_only(rights);
  Wide w = wide(name);
  bool waited = false;
  for (int denied = 0, vanished = 0;;) {
    if (stale != none) {
      // Held shared with nobody, the stale file is still the one at the name.
      bool removed = ready && remove_on_close(stale);
      (void)CloseHandle(stale); // only looked at: its close loses nothing
      stale = none;
      if (!removed)
        return none;
    }
    if (!ready)
      return none;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!waited) {
      h = CreateFileW(w.text, fresh_access, 0, &rights.attributes, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        fresh = true;
        return h;
      }
    }
    if (waited || GetLastError() == ERROR_FILE_EXISTS) {
      h = CreateFileW(w.text, stale_access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        if (!usable_stale(h)) {
          (void)CloseHandle(h); // only looked at
          return none;
        }
        fresh = false;
        return h;
      }
    }
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      waited = true;
      Sleep(retry_ms);
    } else if (error == ERROR_FILE_NOT_FOUND && ++vanished < vanished_tries) {
      Sleep(waited ? settle_ms : retry_ms);
      waited = false;
    } else if (error == ERROR_ACCESS_DENIED && ++denied < denied_tries) {
      Sleep(retry_ms);
    } else {
      return none;
    }
  }
}

} // namespace

void start() {
  // A failing disk or a medium taken out is reported to the run as an error,
  // not to the user in a window that holds the run up. Windows has no signals
  // that a failed write would raise.
  (void)SetErrorMode(SEM_FAILCRITICALERRORS); // returns the mode before
}

Handle open_directory() {
  // The names are resolved in the current directory, which the process keeps
  // open; this handle shows that the directory may be read.
  return checked(CreateFileW(L".", FILE_LIST_DIRECTORY, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

Handle lock_work(Handle /*dir*/, const char *name, bool &fresh) {
  return take_work(name, none, fresh);
}

Handle renew_work(Handle /*dir*/, const char *name, Handle stale) {
  bool fresh = false;
  for (int round = 0; stale != none && !fresh; ++round) {
    if (round == vanished_tries) {
      (void)CloseHandle(stale); // only looked at: its close loses nothing
      return none;
    }
    if (round > 0)
      Sleep(retry_ms); // the file removed is still at its name: another program has it open
    stale = take_work(name, stale, fresh);
  }
  return stale;
}

bool same_file(Handle a, Handle b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  return information(a, ia) && information(b, ib) && same_identity(ia, ib);
}

bool leads_to(Handle /*dir*/, const char *name, Handle file) {
  // A handle for the attributes alone takes no part in sharing, so the file
  // that the name leads to opens even when it is this run's own work file.
  HANDLE h = CreateFileW(wide(name).text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  bool same = same_file(h, file);
  (void)CloseHandle(h); // only looked at
  return same;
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
  (void)FindClose(search); // a search only read
  if (std::wcslen(entry.cFileName) == length &&
      std::all_of(entry.cFileName, entry.cFileName + length, [](wchar_t c) { return c < 128; })) {
    for (std::size_t i = 0; i <= length; ++i)
      found[i] = static_cast<char>(entry.cFileName[i]);
  }
  return Lookup::found;
}

Handle open_list(Handle /*dir*/, const char *name, bool &replaceable, Version &version) {
  // What is decided rests on the file opened: the name itself is opened
  // first, and a link is followed only once it is known to be one. A list
  // held shared with nobody is waited for a while: the run before, which
  // renamed its work file into the list, may not have closed it yet. One
  // still held then, such as this run's own work file, is opened for its
  // attributes only: it cannot be read, but it can be told apart from the
  // work file.
  Wide w = wide(name);
  auto open = [&w](DWORD flags) {
    for (int tries = 0; tries < held_list_tries; ++tries) {
      HANDLE h =
          CreateFileW(w.text, GENERIC_READ, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
        return h;
      Sleep(retry_ms);
    }
    return CreateFileW(w.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  };
  HANDLE h = open(FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE)
    return none;
  BY_HANDLE_FILE_INFORMATION at_name;
  bool link = false;
  if (!information(h, at_name) || !link_or_not(h, link)) {
    (void)CloseHandle(h); // only opened
    return none;
  }
  if ((at_name.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link is followed; any other reparse point is opened again the
    // ordinary way, so that the filter that keeps its text serves the reads.
    (void)CloseHandle(h); // only looked at
    h = open(0);
    if (h == INVALID_HANDLE_VALUE)
      return none;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !information(h, info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      (!link && !same_identity(info, at_name))) {
    (void)CloseHandle(h); // only opened
    return none;
  }
  replaceable = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  if (!version_of(h, version)) {
    (void)CloseHandle(h); // only opened
    return none;
  }
  return h;
}

long read_block(Handle file, std::span<char> buffer) {
  DWORD n = 0;
  if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
    return -1;
  return static_cast<long>(n);
}

long look_block(Handle file, Look &look, std::span<char> buffer, const char *&bytes) {
  // The list is read, not mapped: a view of a file that shrinks under it, or
  // that cannot be read, ends the run with an exception rather than an error.
  if (!look.started) {
    look.started = true;
    if (!rewind(file))
      return -1;
  }
  bytes = buffer.data();
  return read_block(file, buffer);
}

void end_look(Look & /*look*/) {}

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

bool write_pieces(Handle file, std::span<const std::span<const char>> pieces) {
  return std::all_of(pieces.begin(), pieces.end(),
                     [file](std::span<const char> piece) { return write_all(file, piece); });
}

bool write_output(std::span<const char> bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && write_all(out, bytes);
}

bool keep_attributes(Handle work, Handle list) {
  BY_HANDLE_FILE_INFORMATION from;
  BY_HANDLE_FILE_INFORMATION to;
  if (!information(list, from) || !information(work, to) || !keep_security(work, list))
    return false;
  DWORD want = from.dwFileAttributes & kept_attributes;
  if ((to.dwFileAttributes & kept_attributes) == want)
    return true;
  FILE_BASIC_INFO basic{}; // times of zero are left as they are
  basic.FileAttributes = want == 0 ? FILE_ATTRIBUTE_NORMAL : want;
  return SetFileInformationByHandle(work, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool new_file_attributes(Handle /*dir*/, Handle work) {
  // The work file has the plain attributes that it was created with. Its
  // DACL is opened to the entries that the folder passes on to new files,
  // with none of its own; in a folder that passes on none, it stays open to
  // its owner only.
  if (!keeps_rights(work))
    return true;
  alignas(ACL) unsigned char nothing[sizeof(ACL)];
  auto *own_entries = reinterpret_cast<PACL>(nothing);
  if (!InitializeAcl(own_entries, sizeof nothing, ACL_REVISION))
    return false;
  Security before;
  if (!read_security(work, before))
    return false;
  bool ok = SetSecurityInfo(work, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, own_entries, nullptr) == ERROR_SUCCESS;
  Security after;
  ok = ok && read_security(work, after);
  if (ok && after.dacl != nullptr && after.dacl->AceCount == 0)
    ok = SetSecurityInfo(work, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, before.dacl, nullptr) == ERROR_SUCCESS;
  free_security(before);
  free_security(after);
  return ok;
}

bool sync(Handle file) { return FlushFileBuffers(file) != 0; }

bool close_file(Handle file) { return CloseHandle(file) != 0; }

bool replace(Handle /*dir*/, Handle work, const char * /*from*/, const char *to,
             const Version *list) {
  Wide target = wide(to);
  if (list != nullptr) {
    // The list was changed, moved or replaced while it was copied, if its
    // name leads elsewhere now: the change would be lost. The look is closed
    // before the rename, which cannot replace a file that is open.
    HANDLE h = CreateFileW(target.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return false;
    Version now;
    bool unchanged = version_of(h, now) && now == *list;
    (void)CloseHandle(h); // only looked at
    if (!unchanged)
      return false;
  }
  // The rename is made on the work file's handle, so that exactly the file
  // that this run wrote becomes the list. With no list before, a list made
  // meanwhile is not replaced.
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + sizeof target.text]{};
  auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer);
  std::size_t length = std::wcslen(target.text);
  rename->ReplaceIfExists = list != nullptr;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  std::memcpy(buffer + offsetof(FILE_RENAME_INFO, FileName), target.text,
              (length + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(work, FileRenameInfo, rename, sizeof buffer) != 0;
}

// No call of Windows is documented to make a directory's entries reach the
// disk; the file system writes the rename in its own time.
bool sync_directory(Handle /*dir*/, Handle /*work*/) { return true; }

void discard(Handle /*dir*/, const char * /*name*/, Handle work) {
  // Held shared with nobody, the work file is still the one at the name. It
  // is emptied first, so that nothing of a new list is left however its
  // removal goes; it goes when the run closes it.
  if (work == none)
    return;
  (void)empty_file(work);      // the last resort of the two: nothing is left to try
  (void)remove_on_close(work); // an emptied work file may stay
}

} // namespace files
