// file_services_dos.cpp - the file services of the run over the DOS calls
// (int 21h), for ADDQUORV.COM. Handles are DOS file handles; the directory is
// the current directory of the current drive, which all names are in.
#include "file_services.hpp"
#include "list_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// DOS calls this when a disk fails (int 24h). Its own handler asks the user
// whether to abort the program; this one answers "fail" (AL=3), so that the
// call that met the error returns it to the run, which reports it.
asm(R"(
  .text
  .code16
fail_critical_error:
  movb $3, %al
  iret
  .code16gcc
)");
extern "C" const char fail_critical_error[];

namespace files {

namespace {

// The registers of a DOS call, before and after it.
struct Registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t si = 0;
  std::uint16_t di = 0;
};

std::uint16_t error = 0; // the error code of the last call that failed

// Calls DOS; true when it succeeded (carry clear), else error holds its code.
bool call(Registers &r) {
  bool failed = false;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di),
                 "=@ccc"(failed)
               :
               : "memory");
  if (failed)
    error = r.ax;
  return !failed;
}

// The address of p in the one segment that holds the whole program.
std::uint16_t at(const void *p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint16_t word(Handle h) { return static_cast<std::uint16_t>(h); }

// The length of the name at s, or limit when it is longer.
std::size_t length_of(const char *s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0')
    ++n;
  return n;
}

constexpr std::uint16_t invalid_function = 1; // the call is unknown: SHARE is not loaded
constexpr std::uint16_t file_not_found = 2;
constexpr std::uint16_t no_more_files = 18;
constexpr std::uint16_t sharing_violation = 32;
constexpr std::uint16_t lock_violation = 33;
constexpr std::uint16_t file_exists = 80;

constexpr std::uint16_t read_only = 0x01;
constexpr std::uint16_t hidden = 0x02;
constexpr std::uint16_t system = 0x04;
constexpr std::uint16_t volume_label = 0x08;
constexpr std::uint16_t directory = 0x10;
constexpr std::uint16_t archive = 0x20;

// Open modes: the access, and whom else the file is shared with.
constexpr std::uint16_t for_reading = 0x00;
constexpr std::uint16_t for_reading_and_writing = 0x02;
constexpr std::uint16_t deny_none = 0x40;

// The old list while a replacement is under way (see replace). DOS keeps
// only eight and three letters of a name, so this is a whole 8.3 name of its
// own, beside the work file's; its extension is not the .$$$ of scratch
// files, which some set-ups delete at start-up, since it may hold the only
// copy of the old list's text after a reset.
constexpr const char *backup_name = "$temp$.old";

// What the services know of the work file: DOS renames and removes no file
// that is open (under SHARE), so the services close it themselves before
// either, and a later close by the run is then no call.
struct Work {
  const char *name = nullptr;
  Handle file = none;           // open, locked where DOS locks
  bool locked = false;          // DOS granted the lock, which is to be undone before the close
  Handle closed = none;         // the number of the work file when the services closed it
  std::uint16_t attributes = 0; // what the new list is to get; 0 for none
};
Work work_file;

std::uint16_t list_attributes = 0; // the attributes of the list opened

bool attributes_of(const char *name, std::uint16_t &attributes) {
  Registers r{.ax = 0x4300, .dx = at(name)};
  if (!call(r))
    return false;
  attributes = r.cx;
  return true;
}

bool set_attributes(const char *name, std::uint16_t attributes) {
  Registers r{.ax = 0x4301, .cx = attributes, .dx = at(name)};
  return call(r);
}

// Whether a file or directory called name exists; false with error set when
// that cannot be told.
bool exists(const char *name, bool &found) {
  std::uint16_t attributes = 0;
  found = attributes_of(name, attributes);
  return found || error == file_not_found;
}

bool open(const char *name, std::uint16_t mode, Handle &file) {
  Registers r{.ax = static_cast<std::uint16_t>(0x3d00 | mode), .dx = at(name)};
  if (!call(r))
    return false;
  file = r.ax;
  return true;
}

bool close(Handle file) {
  Registers r{.ax = 0x3e00, .bx = word(file)};
  return call(r);
}

bool remove(const char *name) {
  Registers r{.ax = 0x4100, .dx = at(name)};
  return call(r);
}

bool rename(const char *from, const char *to) {
  Registers r{.ax = 0x5600, .dx = at(from), .di = at(to)};
  return call(r);
}

// Writes DOS's buffers to the disks: what was renamed or removed is on disk
// once it returns.
void write_buffers() {
  Registers r{.ax = 0x0d00};
  (void)call(r); // the disk reset reports nothing
}

bool seek(Handle file, std::uint16_t whence, std::uint32_t &position) {
  Registers r{.ax = static_cast<std::uint16_t>(0x4200 | whence),
              .bx = word(file),
              .cx = static_cast<std::uint16_t>(position >> 16),
              .dx = static_cast<std::uint16_t>(position)};
  if (!call(r))
    return false;
  position = (std::uint32_t{r.dx} << 16) | r.ax;
  return true;
}

bool size_of(Handle file, std::uint32_t &size) {
  size = 0;
  std::uint32_t start = 0;
  return seek(file, 2, size) && seek(file, 0, start);
}

// Whether file has been read up to its size; its position stays as it is.
bool read_to_end(Handle file, bool &end) {
  std::uint32_t position = 0;
  std::uint32_t size = 0;
  if (!seek(file, 1, position) || !seek(file, 2, size))
    return false;
  std::uint32_t back = position;
  end = position >= size;
  return seek(file, 0, back);
}

// A character device (CON, a printer, ...) rather than a file on a disk.
bool is_device(Handle file) {
  Registers r{.ax = 0x4400, .bx = word(file)};
  return !call(r) || (r.dx & 0x80) != 0;
}

// DOS has no file numbers and no links: within its folder a file is known by
// its name, and a change to it shows in its size and its date and time
// stamp, which DOS keeps to two seconds.
bool version_of(Handle file, Version &version) {
  Registers r{.ax = 0x5700, .bx = word(file)};
  std::uint32_t size = 0;
  if (!call(r) || !size_of(file, size))
    return false;
  version = Version{.size = size, .written_seconds = (std::int64_t{r.dx} << 16) | r.cx};
  return true;
}

enum class Lock { granted, held, unsupported, failed };

// A lock on the whole of the work file, for as far as a file can reach.
Lock lock(Handle file, bool on) {
  Registers r{.ax = static_cast<std::uint16_t>(on ? 0x5c00 : 0x5c01),
              .bx = word(file),
              .si = 0x7fff,
              .di = 0xffff};
  if (call(r))
    return Lock::granted;
  if (error == invalid_function)
    return Lock::unsupported;
  if (error == lock_violation || error == sharing_violation)
    return Lock::held;
  return Lock::failed;
}

// Lets a moment pass: until DOS's clock, which moves with the timer's ticks
// of about 55 ms, has moved.
void pause() {
  Registers before{.ax = 0x2c00};
  (void)call(before); // getting the time cannot fail
  for (;;) {
    Registers now{.ax = 0x2c00};
    (void)call(now); // getting the time cannot fail
    if (now.cx != before.cx || now.dx != before.dx)
      return;
  }
}

// Unlocks and closes the work file; true when the close succeeded.
bool close_work() {
  if (work_file.file == none)
    return true;
  if (work_file.locked)
    (void)lock(work_file.file, false); // the close ends the lock as well
  work_file.locked = false;
  bool closed = close(work_file.file);
  work_file.closed = work_file.file;
  work_file.file = none;
  return closed;
}

// The bytes of the old list read at a time when a new list is checked
// against it (see holds_new_list): the whole program, its buffers and its
// stack are one 64 KiB segment, so the check reads a little at a time.
constexpr std::size_t piece = 256;

// Whether the next bytes of file are exactly expected, which holds no more
// than twice piece bytes.
bool next_bytes_are(Handle file, std::span<const char> expected) {
  static char got[2 * piece];
  while (!expected.empty()) {
    long n = read_block(file, std::span(got, expected.size()));
    if (n <= 0 || std::memcmp(got, expected.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    expected = expected.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether file, read from its start, holds exactly the new list that a run
// makes of the old list backup: the entry, then the old list's text copied
// the DOS way. False when either cannot be read to its end.
bool holds_new_list(Handle file, Handle backup) {
  static char text[piece];
  static char expected[2 * piece];
  std::size_t n = 0;
  for (std::string_view line : list_rules::entry_lines) {
    std::memcpy(text + n, line.data(), line.size());
    n += line.size();
  }
  if (!rewind(file) ||
      !next_bytes_are(file, std::span(expected, list_rules::to_dos(std::span(text, n), expected))))
    return false;
  list_rules::TextEnd end;
  while (!end.reached) {
    long read = read_block(backup, text);
    if (read < 0)
      return false;
    if (read == 0)
      break;
    std::span<const char> part =
        list_rules::take_text(end, std::span(text, static_cast<std::size_t>(read)));
    if (!next_bytes_are(file, std::span(expected, list_rules::to_dos(part, expected))))
      return false;
  }
  return read_block(file, std::span(expected, 1)) == 0;
}

// Whether file holds the new list made of the old list under the backup name.
bool made_from_backup(Handle file) {
  Handle backup = none;
  if (!open(backup_name, for_reading | deny_none, backup))
    return false;
  bool made = !is_device(backup) && holds_new_list(file, backup);
  (void)close(backup); // only read
  return made;
}

enum class Left { nothing, put_right, unclear };

// Puts right what a reset in the middle of a replacement left (see replace):
// the old list moved aside to the backup name, with the new list still in
// the work file, or under the list's name already. Since the new list is the
// entry and the old list's text, a new list is taken for the one made of the
// backup only when it holds exactly that, byte for byte; only then does it
// get the list's name, or the backup go. Anything else under these names (a
// list made after a reset, a work file cut short, a file of the user's, one
// file under two names, which a rename that a reset cut in two leaves on a
// DOS that renames by making an entry and then removing the old one) is not
// for the run to sort out, and none of it is renamed or removed. Called with
// the work file locked, and open when it was left from before.
Left put_right(bool fresh) {
  std::uint16_t kind = 0;
  if (!attributes_of(backup_name, kind))
    return error == file_not_found ? Left::nothing : Left::unclear;
  // A directory or a volume label is never the old list.
  if ((kind & (directory | volume_label)) != 0)
    return Left::unclear;
  bool list = false;
  std::uint32_t size = 0;
  if (!exists(list_rules::list_name, list) || (!fresh && !size_of(work_file.file, size)))
    return Left::unclear;
  bool new_list = size != 0;
  if (list && new_list)
    return Left::unclear;
  if (new_list) {
    // A work file that holds a new list was committed before the old list
    // was moved aside: whole, it is put in place.
    if (!made_from_backup(work_file.file) || !close_work() ||
        !rename(work_file.name, list_rules::list_name))
      return Left::unclear;
    write_buffers();
  } else if (list) {
    Handle file = none;
    if (!open(list_rules::list_name, for_reading | deny_none, file))
      return Left::unclear;
    bool made = !is_device(file) && made_from_backup(file);
    (void)close(file); // only read
    if (!made)
      return Left::unclear;
  } else {
    // Only the old list is left, the work file removed or emptied after the
    // reset: it gets its name back.
    if (!rename(backup_name, list_rules::list_name))
      return Left::unclear;
    write_buffers();
    return Left::put_right;
  }
  // The new list has its name: the old one can go. Should the removal fail,
  // the next run tries again.
  if (remove(backup_name))
    write_buffers();
  return Left::put_right;
}

} // namespace

void start() {
  Registers r{.ax = 0x2524, .dx = at(fail_critical_error)};
  (void)call(r); // setting a vector cannot fail; DOS puts it back when the program ends
}

// DOS works in the current directory of the current drive, which has no
// handle of its own: the drive's number stands for it.
Handle open_directory() {
  Registers r{.ax = 0x1900};
  (void)call(r); // getting the current drive cannot fail
  return r.ax & 0xff;
}

Handle lock_work(Handle /*dir*/, const char *name, bool &fresh) {
  work_file.name = name;
  for (;;) {
    // The name is looked at before anything is made or opened under it: not
    // every DOS refuses to write a read-only file, or to make a file beside
    // a directory of the same name (DOSBox's own FAT does neither).
    Handle file = none;
    std::uint16_t attributes = 0;
    fresh = !attributes_of(name, attributes);
    if (fresh) {
      if (error != file_not_found)
        return none;
      Registers r{.ax = 0x5b00, .cx = 0, .dx = at(name)};
      if (!call(r)) {
        if (error == file_exists)
          continue; // made meanwhile: looked at again
        return none;
      }
      file = r.ax;
    } else {
      if ((attributes & (read_only | directory | volume_label)) != 0)
        return none;
      if (!open(name, for_reading_and_writing | deny_none, file)) {
        if (error == file_not_found)
          continue;
        if (error != sharing_violation)
          return none;
        pause(); // another run has it open
        continue;
      }
    }
    if (is_device(file)) {
      (void)close(file); // a device only opened
      return none;
    }
    // A run that waits for the lock keeps no file open, since DOS renames no
    // open file: the run that holds it could not put its list in place.
    Lock got = lock(file, true);
    if (got == Lock::held) {
      (void)close(file); // only opened
      pause();
      continue;
    }
    if (got == Lock::failed) {
      (void)close(file); // only opened
      return none;
    }
    work_file.file = file;
    work_file.locked = got == Lock::granted;
    work_file.closed = none;
    switch (put_right(fresh)) {
    case Left::nothing:
      return file;
    case Left::put_right:
      if (work_file.file != none)
        return file;
      continue; // the work file became the list: a fresh one is made
    case Left::unclear:
      (void)close_work(); // only opened and looked at
      if (fresh)
        (void)remove(name); // this run's own, empty: without it the folder is as it was
      return none;
    }
  }
}

Handle renew_work(Handle dir, const char *name, Handle stale) {
  for (bool fresh = false; !fresh;) {
    // DOS removes no open file under SHARE, and without SHARE the removal of
    // an open file may spoil the disk: it is closed first. Another run that
    // takes it meanwhile keeps it; this one then waits for it again.
    if (stale == work_file.file)
      (void)close_work(); // only looked at and locked: its close loses nothing
    if (!remove(name) && error != file_not_found && error != sharing_violation)
      return none;
    stale = lock_work(dir, name, fresh);
    if (stale == none)
      return none;
  }
  return stale;
}

// DOS has no links: two names in a folder are two files, and the list and
// the work file have two names.
bool same_file(Handle /*a*/, Handle /*b*/) { return false; }

bool leads_to(Handle /*dir*/, const char * /*name*/, Handle /*file*/) {
  return false; // the list and the work file have other names, and DOS has no links
}

Lookup find_file(Handle /*dir*/, const char *name, std::span<char> found) {
  // DOS matches names ignoring case itself; the name found is the one the
  // directory holds.
  std::size_t length = length_of(name, found.size());
  if (length == found.size())
    return Lookup::failed;
  std::memcpy(found.data(), name, length + 1);
  static char area[43]; // what DOS says of the file found: its name is at 30
  Registers set_area{.ax = 0x1a00, .dx = at(area)};
  (void)call(set_area); // setting the transfer area cannot fail
  Registers r{.ax = 0x4e00, .cx = hidden | system | directory, .dx = at(name)};
  if (!call(r))
    return error == file_not_found || error == no_more_files ? Lookup::absent : Lookup::failed;
  std::size_t n = length_of(area + 30, 13);
  if (n < 13 && n < found.size())
    std::memcpy(found.data(), area + 30, n + 1);
  return Lookup::found;
}

Handle open_list(Handle /*dir*/, const char *name, bool &replaceable, Version &version) {
  // DOS has no symbolic links: what may stop the list's replacement is its
  // read-only attribute alone.
  Handle file = none;
  if (!open(name, for_reading | deny_none, file))
    return none;
  std::uint16_t attributes = 0;
  if (is_device(file) || !attributes_of(name, attributes) || (attributes & directory) != 0 ||
      !version_of(file, version)) {
    (void)close(file); // only opened
    return none;
  }
  list_attributes = attributes;
  replaceable = (attributes & read_only) == 0;
  return file;
}

long read_block(Handle file, std::span<char> buffer) {
  Registers r{.ax = 0x3f00,
              .bx = word(file),
              .cx = static_cast<std::uint16_t>(buffer.size() < 0xffff ? buffer.size() : 0xffff),
              .dx = at(buffer.data())};
  if (!call(r))
    return -1;
  // DOS reads no more bytes where the file's FAT chain ends, which on a
  // damaged disk is short of the size in its directory entry: that is a read
  // error, not the end of the file.
  bool end = false;
  if (r.ax == 0 && (!read_to_end(file, end) || !end))
    return -1;
  return long{r.ax};
}

// DOS maps no files into memory: a look reads the list into the buffer.
long look_block(Handle file, Look & /*look*/, std::span<char> buffer, const char *&bytes) {
  bytes = buffer.data();
  return read_block(file, buffer);
}

void end_look(Look & /*look*/) {}

bool rewind(Handle file) {
  std::uint32_t start = 0;
  return seek(file, 0, start);
}

bool write_all(Handle file, std::span<const char> bytes) {
  // A write of no bytes would cut the file off where it stands, so none is made.
  while (!bytes.empty()) {
    Registers r{.ax = 0x4000,
                .bx = word(file),
                .cx = static_cast<std::uint16_t>(bytes.size() < 0xff00 ? bytes.size() : 0xff00),
                .dx = at(bytes.data())};
    // DOS writes fewer bytes than asked when the disk is full.
    if (!call(r) || r.ax == 0)
      return false;
    bytes = bytes.subspan(r.ax);
  }
  return true;
}

bool write_pieces(Handle file, std::span<const std::span<const char>> pieces) {
  // NOLINTNEXTLINE(readability-use-anyofallof): the DOS build has no <algorithm>
  for (std::span<const char> piece : pieces)
    if (!write_all(file, piece))
      return false;
  return true;
}

bool write_output(std::span<const char> bytes) { return write_all(1, bytes); }

bool keep_attributes(Handle /*work*/, Handle /*list*/) {
  // DOS files have no owners, permissions or ACLs; the new list keeps the
  // list's hidden and system attributes. They are set once the work file is
  // closed (see replace), since DOS is not bound to keep what is set on an
  // open file.
  std::uint16_t kept = list_attributes & (hidden | system);
  work_file.attributes = kept == 0 ? 0 : kept | archive;
  return true;
}

// A new file on DOS gets nothing but its archive attribute, which DOS gives.
bool new_file_attributes(Handle /*dir*/, Handle /*work*/) { return true; }

// Writes the file's buffers and its directory entry to the disk (DOS 3.3).
bool sync(Handle file) {
  Registers r{.ax = 0x6800, .bx = word(file)};
  return call(r);
}

bool close_file(Handle file) {
  if (file == work_file.closed) {
    work_file.closed = none;
    return true;
  }
  if (file == work_file.file)
    return close_work();
  return close(file);
}

// DOS renames no file over another, so the old list is first moved aside to
// the backup name and the work file then renamed to the list's name; DOS
// renames a file within its folder by rewriting the name in its directory
// entry, and each rename is written to the disk before the next step. A
// reset at any moment leaves the old list or the new one in the folder, and
// the next run puts the names right (see put_right). DOS renames no open
// file under SHARE, so the work file, synced already, is closed first.
bool replace(Handle /*dir*/, Handle /*work*/, const char *from, const char *to,
             const Version *list) {
  if (!close_work())
    return false;
  // A DOS that does not set them says so no more than DOSBox does: what was
  // set is looked at again.
  std::uint16_t given = 0;
  if (work_file.attributes != 0 &&
      (!set_attributes(from, work_file.attributes) || !attributes_of(from, given) ||
       (given & (hidden | system)) != (work_file.attributes & (hidden | system))))
    return false;
  if (list != nullptr) {
    // The list must still be the very file that was copied.
    Handle file = none;
    Version now;
    if (!open(to, for_reading | deny_none, file))
      return false;
    bool same = version_of(file, now) && now == *list;
    (void)close(file); // only looked at
    if (!same || !rename(to, backup_name))
      return false;
    write_buffers();
  }
  // With no list before, DOS's rename refuses a list made meanwhile.
  if (!rename(from, to)) {
    if (list != nullptr && rename(backup_name, to))
      write_buffers();
    return false;
  }
  write_buffers();
  // The new list is in place. A backup that cannot be removed now is
  // removed by the next run.
  if (list != nullptr && remove(backup_name))
    write_buffers();
  return true;
}

// Each rename was written to the disk as it was made.
bool sync_directory(Handle /*dir*/, Handle /*work*/) { return true; }

void discard(Handle /*dir*/, const char *name, Handle work) {
  // Emptied through the open file first, so that no new list is left should
  // the removal fail; removed once closed.
  if (work == work_file.file) {
    std::uint32_t start = 0;
    Registers r{.ax = 0x4000, .bx = word(work), .cx = 0};
    if (seek(work, 0, start))
      (void)call(r); // a write of no bytes empties the file; the removal follows
    (void)close_work();
  }
  (void)remove(name); // when it cannot be removed, it is left empty or unchanged
}

} // namespace files
