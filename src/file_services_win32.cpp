// file_services_win32.cpp - the file services of the run over the Win32 calls.
#include "file_services.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string_view>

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
// rights; one left from before is only read, for what a reset of the DOS
// program left in it, and removed, and asking to write it checks that the user could have emptied
// it.
constexpr DWORD fresh_access =
    GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr DWORD stale_access = GENERIC_READ | GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;

// Between tries at a work file that another holds. A run that sees the name
// go free after waiting lets a moment pass first: the holder may be replacing
// a work file left from before by a fresh one, and would lose its turn.
constexpr DWORD retry_ms = 10;
constexpr DWORD settle_ms = 100;
// A file being removed keeps its name, and cannot be opened, while another
// program (a virus scanner, say) still has it open: how often in a row to try
// again.
constexpr int denied_tries = 20;
// A name that exists to a creation but not to an opening (a link that leads
// nowhere), or a work file that stays at its name after its removal (another
// program has it open): how often in a row to look again before giving up.
// A work file held by another run in between is a run's, and starts the
// count anew: the runs before are taking their turns.
constexpr int vanished_tries = 50;
// How often to try a list that another program holds shared with nobody, and
// one that another program has open while the rename would replace it.
constexpr int held_list_tries = 200;

// When the wait of this run for its turn at the lock ends: set when the run
// first asks for the lock.
ULONGLONG wait_ends = 0;

// Information classes and flags that the MinGW-w64 headers declare only for
// later versions of Windows than they target by default, with the values that
// the system gives them.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD rename_posix_semantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// FILE_RENAME_INFO as FileRenameInfoEx takes it: Flags in place of
// ReplaceIfExists, in a union of the size and alignment of a DWORD.
struct RenameInfo {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;
  wchar_t file_name[40];
};
static_assert(offsetof(RenameInfo, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
              offsetof(RenameInfo, file_name) == offsetof(FILE_RENAME_INFO, FileName));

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

unsigned long long joined(DWORD high, DWORD low) {
  return (static_cast<unsigned long long>(high) << 32) | low;
}

// Which file h is: its volume and its number there. The number of 128 bits
// (FileIdInfo, since Windows 8) is unique on every file system; the file
// index of 64 bits, which systems before it give, is not on ReFS.
struct Identity {
  unsigned long long volume = 0;
  unsigned long long low = 0;
  unsigned long long high = 0;
  bool operator==(const Identity &) const = default;
};

bool identity_of(HANDLE h, Identity &id) {
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof id.low + sizeof id.high);
    id.volume = info.VolumeSerialNumber;
    std::memcpy(&id.low, info.FileId.Identifier, sizeof id.low);
    std::memcpy(&id.high, info.FileId.Identifier + sizeof id.low, sizeof id.high);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (!information(h, old))
    return false;
  id = {old.dwVolumeSerialNumber, joined(old.nFileIndexHigh, old.nFileIndexLow), 0};
  return true;
}

bool same_identity(HANDLE a, HANDLE b) {
  Identity ia;
  Identity ib;
  return identity_of(a, ia) && identity_of(b, ib) && ia == ib;
}

// When the run began to look at the list, in the units of a FILETIME.
long long looked_at = 0;

// Whether the times of the file open as h may not tell an edit made now from
// its last change: FAT keeps write times to 2 s and exFAT to 10 ms, and
// neither keeps a change time; elsewhere a last change within 2 s of the look
// may share its time with an edit made after it, since file times are taken
// from a clock that moves in ticks.
bool times_unsure(HANDLE h, const FILE_BASIC_INFO &basic) {
  constexpr long long two_seconds = 20'000'000;
  wchar_t system[MAX_PATH + 1];
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, system,
                                     MAX_PATH + 1) ||
      std::wcsncmp(system, L"FAT", 3) == 0 || std::wcscmp(system, L"exFAT") == 0)
    return true;
  long long last = std::max(basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart);
  return looked_at == 0 || last + two_seconds > looked_at;
}

// The version of the file open as h. The system sets its change time at any
// change of the file, so that an edit that kept the write time shows too.
bool version_of(HANDLE h, Version &version) {
  constexpr long long ticks_per_second = 10'000'000; // a FILETIME counts 100 ns
  Identity id;
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (!identity_of(h, id) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return false;
  version = {.device = id.volume,
             .file = id.low,
             .size = static_cast<unsigned long long>(standard.EndOfFile.QuadPart),
             .written_seconds = basic.LastWriteTime.QuadPart / ticks_per_second,
             .written_fraction = basic.LastWriteTime.QuadPart % ticks_per_second,
             .changed_seconds = basic.ChangeTime.QuadPart / ticks_per_second,
             .changed_fraction = basic.ChangeTime.QuadPart % ticks_per_second,
             .times_unsure = times_unsure(h, basic),
             .file_high = id.high};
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

// The security of a file: its owner, group and DACL, whether the DACL takes
// entries from the folder, and its integrity label, if it has one.
struct Security {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PACL label = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSECURITY_DESCRIPTOR label_descriptor = nullptr;
  bool dacl_protected = false;
};

bool read_security(HANDLE h, Security &s) {
  if (GetSecurityInfo(h, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                          DACL_SECURITY_INFORMATION,
                      &s.owner, &s.group, &s.dacl, nullptr, &s.descriptor) != ERROR_SUCCESS)
    return false;
  // A file system or a server that keeps no labels may refuse to be asked
  // for one: the file then has none.
  if (GetSecurityInfo(h, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                      &s.label, &s.label_descriptor) != ERROR_SUCCESS)
    s.label = nullptr;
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
  if (s.label_descriptor != nullptr)
    (void)LocalFree(s.label_descriptor); // frees memory only
}

// Gives work the owner, group and DACL of list, and its integrity label,
// setting only what differs. A label keeps programs of a lower integrity
// level from writing the list: one that this run may not give (higher than
// its own) refuses the run rather than be lost.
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
    if (want.label != nullptr && want.label->AceCount != 0 && !same_acl(want.label, have.label))
      change |= LABEL_SECURITY_INFORMATION;
    ok = change == 0 || SetSecurityInfo(work, SE_FILE_OBJECT, change, want.owner, want.group,
                                        want.dacl, want.label) == ERROR_SUCCESS;
  }
  free_security(want);
  free_security(have);
  return ok;
}

// Whether the name, itself or through links as flags say, leads to the file
// open as h. A handle for the attributes alone takes no part in sharing, so
// the file opens even when it is a run's work file.
bool leads_there(const wchar_t *name, DWORD flags, HANDLE h) {
  HANDLE at =
      CreateFileW(name, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
  if (at == INVALID_HANDLE_VALUE)
    return false;
  bool same = same_identity(at, h);
  (void)CloseHandle(at); // only looked at
  return same;
}

// Renames the file open as h to name in the current directory, on the handle
// itself, with the information class and the flags of FileRenameInfoEx: for
// FileRenameInfo, the first byte of the flags is ReplaceIfExists.
bool rename_handle(HANDLE h, const wchar_t *name, FILE_INFO_BY_HANDLE_CLASS info_class,
                   DWORD flags) {
  RenameInfo info{};
  std::size_t length = std::wcslen(name);
  if (length >= std::size(info.file_name))
    return false;
  info.flags = flags;
  info.root_directory = nullptr;
  info.file_name_length = static_cast<DWORD>(length * sizeof(wchar_t));
  std::memcpy(info.file_name, name, (length + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(h, info_class, &info, sizeof info) != 0;
}

// Renames the work file open as h out of the way, to a name of its own made
// of the process's number and a count, replacing nothing.
bool move_aside(HANDLE h) {
  for (wchar_t count = L'0'; count <= L'9'; ++count) {
    wchar_t name[32] = L"$temp$.";
    std::size_t at = std::wcslen(name);
    wchar_t digits[16];
    std::size_t n = 0;
    for (DWORD id = GetCurrentProcessId(); n == 0 || id != 0; id /= 10)
      digits[n++] = static_cast<wchar_t>(L'0' + id % 10);
    while (n > 0)
      name[at++] = digits[--n];
    name[at++] = L'.';
    name[at++] = count;
    name[at] = L'\0';
    if (rename_handle(h, name, FileRenameInfo, 0))
      return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
      return false;
  }
  return false;
}

// Marks the work file open as h to be removed when it is closed, and frees
// its name for the next work file. Where the file system can, the name goes
// as soon as this handle is closed, even while another program still has the
// file open, say for its attributes alone (a POSIX delete: NTFS since Windows
// 10). Elsewhere (FAT, exFAT, shares, older systems, Wine) a removed file
// keeps its name until the last handle to it is closed, and nobody can create
// a file of that name meanwhile: the file is first renamed out of the way.
bool remove_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (SetFileInformationByHandle(h, file_disposition_info_ex, &posix, sizeof posix))
    return true;
  (void)move_aside(h); // a file that stays at its name frees it later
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
    if (GetTickCount64() >= wait_ends)
      return none;
    if (error == ERROR_SHARING_VIOLATION) {
      // Another run has its turn: those before it have had theirs.
      waited = true;
      denied = 0;
      vanished = 0;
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
  wait_ends = GetTickCount64() + most_wait_ms;
  return take_work(name, none, fresh);
}

Handle renew_work(Handle /*dir*/, const char *name, Handle stale) {
  if (wait_ends == 0)
    wait_ends = GetTickCount64() + most_wait_ms;
  bool fresh = false;
  for (int round = 0; stale != none && !fresh; ++round) {
    if (round == vanished_tries) {
      (void)CloseHandle(stale); // only looked at: its close loses nothing
      return none;
    }
    if (round > 0)
      Sleep(retry_ms); // the file removed is still at its name: another program has it open
    Identity before;
    Identity after;
    bool known = identity_of(stale, before);
    stale = take_work(name, stale, fresh);
    // Another file left at the name is the work file of a run that had its
    // turn in between: the runs before are taking theirs, and only the same
    // file staying at its name counts.
    if (stale != none && !fresh && known && identity_of(stale, after) && after != before)
      round = -1;
  }
  return stale;
}

bool same_file(Handle a, Handle b) { return same_identity(a, b); }

bool leads_to(Handle /*dir*/, const char *name, Handle file) {
  return leads_there(wide(name).text, 0, file);
}

Lookup find_file(Handle /*dir*/, const char *name, std::span<char> found) {
  // Names are matched ignoring case by the system, which gives the name as
  // the directory holds it; but in a folder set to tell case apart (Windows
  // 10 and later), only the very name matches. Without a match, the folder
  // is read through for the least name, bytewise, that equals name ignoring
  // case, as on other systems.
  char candidate[32];
  std::size_t length = std::strlen(name);
  if (found.size() <= length || sizeof candidate <= length)
    return Lookup::failed;
  std::memcpy(found.data(), name, length + 1);
  // Puts entry into candidate when it is an ASCII name of the length of name.
  auto ascii = [length, &candidate](const wchar_t *entry) {
    if (std::wcslen(entry) != length ||
        !std::all_of(entry, entry + length, [](wchar_t c) { return c < 128; }))
      return false;
    std::transform(entry, entry + length + 1, candidate,
                   [](wchar_t c) { return static_cast<char>(c); });
    return true;
  };
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(wide(name).text, &entry);
  if (search != INVALID_HANDLE_VALUE) {
    (void)FindClose(search); // a search only read
    if (ascii(entry.cFileName))
      std::memcpy(found.data(), candidate, length + 1);
    return Lookup::found;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    return Lookup::failed;
  search = FindFirstFileW(L"*", &entry);
  if (search == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Lookup::absent : Lookup::failed;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  bool seen = false;
  do {
    if (ascii(entry.cFileName) &&
        std::equal(candidate, candidate + length, name,
                   [&lower](char a, char b) { return lower(a) == lower(b); }) &&
        (!seen || std::string_view(candidate) < std::string_view(found.data()))) {
      std::memcpy(found.data(), candidate, length + 1);
      seen = true;
    }
  } while (FindNextFileW(search, &entry));
  error = GetLastError();
  (void)FindClose(search); // a search only read
  if (error != ERROR_NO_MORE_FILES)
    return Lookup::failed;
  return seen ? Lookup::found : Lookup::absent;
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
  Identity named;
  bool link = false;
  if (!information(h, at_name) || !identity_of(h, named) || !link_or_not(h, link)) {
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
  Identity opened;
  if (GetFileType(h) != FILE_TYPE_DISK || !information(h, info) || !identity_of(h, opened) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      (!link && opened != named)) {
    (void)CloseHandle(h); // only opened
    return none;
  }
  replaceable = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  looked_at = static_cast<long long>(joined(now.dwHighDateTime, now.dwLowDateTime));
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
  // An encrypted list does not become plain text: the new list is encrypted
  // only where the folder encrypts the files made in it.
  if ((from.dwFileAttributes & ~to.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0)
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
  // The rename is made on the work file's handle, so that exactly the file
  // that this run wrote becomes the list. With no list before, a list made
  // meanwhile is not replaced.
  Wide target = wide(to);
  if (list == nullptr) {
    (void)rename_handle(work, target.text, FileRenameInfo, 0); // told below
    return leads_there(target.text, FILE_FLAG_OPEN_REPARSE_POINT, work);
  }
  // The rename that replaces a file fails while another program has it open,
  // even for its attributes alone, as an indexer or a virus scanner does for
  // a moment. With POSIX semantics (NTFS since Windows 10) it replaces a file
  // that is open, unless it is open shared with no deleting; elsewhere the
  // rename is tried again for a while.
  bool posix = true;
  for (int tries = 0; tries < held_list_tries; ++tries) {
    // The list was changed, moved or replaced while it was copied, if its
    // name leads elsewhere now: the change would be lost. The look is closed
    // before the rename.
    HANDLE h = CreateFileW(target.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      break;
    Version now;
    bool unchanged = version_of(h, now) && now == *list;
    (void)CloseHandle(h); // only looked at
    if (!unchanged)
      break;
    if (posix && rename_handle(work, target.text, file_rename_info_ex,
                               rename_replace_if_exists | rename_posix_semantics))
      break;
    DWORD error = GetLastError();
    // Any other failure is taken for a system or file system without it.
    posix = posix && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION);
    if (!posix) {
      if (rename_handle(work, target.text, FileRenameInfo, TRUE))
        break;
      error = GetLastError();
    }
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      break;
    Sleep(retry_ms);
  }
  // A rename may report a failure and yet have been made (a share whose
  // answer was lost), and the list may be replaced again by another program
  // that may write the folder: what the list's name leads to tells.
  return leads_there(target.text, FILE_FLAG_OPEN_REPARSE_POINT, work);
}

// No call of Windows is documented to make a directory's entries reach the
// disk; the file system writes the rename in its own time.
bool sync_directory(Handle /*dir*/, Handle /*work*/) { return true; }

Kind kind_of(Handle dir, const char *name) {
  DWORD attributes = GetFileAttributesW(wide(name).text);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::absent
                                                                          : Kind::failed;
  }
  // Where files have owners and access rights, another user could have put
  // the file there for the run to take; what a reset of the DOS program left
  // is put right only where they have none (FAT, exFAT), as on a stick.
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
                 keeps_rights(dir)
             ? Kind::other
             : Kind::file;
}

bool remove_file(Handle dir, const char *name) {
  if (kind_of(dir, name) != Kind::file)
    return kind_of(dir, name) == Kind::absent;
  return DeleteFileW(wide(name).text) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool give_name(Handle /*dir*/, const char *from, const char *to) {
  // Without MOVEFILE_REPLACE_EXISTING, a file made at to meanwhile is kept.
  return MoveFileExW(wide(from).text, wide(to).text, MOVEFILE_WRITE_THROUGH) != 0;
}

void discard(Handle /*dir*/, const char *name, Handle work) {
  // Held shared with nobody, the work file cannot be renamed by another
  // program; but the run's own rename may have been made though it reported
  // a failure, and the file is then the list, and a program may give it a
  // second name, the list's, by a hard link made without opening it for its
  // data. So only a file that still has the work file's name is removed, and
  // it is never emptied: a second name keeps it whole.
  if (work == none || !leads_there(wide(name).text, FILE_FLAG_OPEN_REPARSE_POINT, work))
    return;
  (void)remove_on_close(work); // one that stays is replaced by the next run
}

} // namespace files
