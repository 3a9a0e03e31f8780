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

// An empty file that says the work file holds the whole new list and the
// list may be part way through being written over with it (see replace).
// Being empty, it is made and removed with one write of its directory entry,
// and no cluster is ever freed with it.
constexpr const char *copying_name = list_rules::marker_name;

// What the services know of the work file: DOS renames and removes no file
// that is open (under SHARE), so the services close it themselves before
// either, and a later close by the run is then no call.
struct Work {
  const char *name = nullptr;
  Handle file = none;   // open, locked where DOS locks
  bool locked = false;  // DOS granted the lock, which is to be undone before the close
  Handle closed = none; // the number of the work file when the services closed it
  bool fresh = false;   // made by this run and not yet written over the list
};
Work work_file;

// DOS's calls by name (open, create, find, remove) pass over volume labels,
// but DOSBox's attribute call finds a label by its eleven letters: a label is
// no file of that name.
bool attributes_of(const char *name, std::uint16_t &attributes) {
  Registers r{.ax = 0x4300, .dx = at(name)};
  if (!call(r))
    return false;
  if ((r.cx & volume_label) != 0) {
    error = file_not_found;
    return false;
  }
  attributes = r.cx;
  return true;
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

// Makes the file called name, which must not exist yet; none on failure.
Handle create_new(const char *name, std::uint16_t attributes = 0) {
  Registers r{.ax = 0x5b00, .cx = attributes, .dx = at(name)};
  return call(r) ? Handle{r.ax} : none;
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

// Whether the disk has room for a file of size bytes to grow to grown bytes.
// DOSBox, given a write that needs a cluster when none is free, writes it
// over the root directory; so no write is made that the free clusters
// (int 21h AH=36h) cannot hold.
// Spare clusters are asked for besides.
bool room(std::uint32_t size, std::uint32_t grown, std::uint16_t spare = 0) {
  Registers r{.ax = 0x3600, .dx = 0};
  (void)call(r); // it fails by AX=FFFFh, an unknown drive
  if (r.ax == 0xffff || r.ax == 0 || r.cx == 0)
    return false;
  std::uint32_t cluster = std::uint32_t{r.ax} * r.cx;
  std::uint32_t have = (size + cluster - 1) / cluster;
  std::uint32_t need = (grown + cluster - 1) / cluster;
  return (need <= have ? 0 : need - have) + spare <= r.bx;
}

// Whether the current folder is the root, whose entries have their place on
// the disk: any other folder may take a cluster for a new entry.
bool in_root() {
  static char path[64];
  Registers r{.ax = 0x4700, .dx = 0, .si = at(path)};
  return call(r) && path[0] == '\0';
}

// Whether n more bytes written at file's position fit on the disk.
bool room_to_write(Handle file, std::uint32_t n) {
  std::uint32_t position = 0;
  std::uint32_t size = 0;
  if (!seek(file, 1, position) || !seek(file, 2, size))
    return false;
  std::uint32_t back = position;
  return seek(file, 0, back) && room(size, position + n > size ? position + n : size);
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

// The bytes copied at a time from the work file over the list: the whole
// program, its buffers and its stack are one 64 KiB segment.
constexpr std::size_t piece = 128;

// Writes bytes where the file stands, with no look at the room left.
bool write_here(Handle file, std::span<const char> bytes) {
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

// Writes the whole of the work file over the file list from its start and
// ends list there, then commits list to the disk. DOS writes over a file's
// own clusters and frees only those past its new end: nothing is renamed,
// so no cluster is ever under two names.
bool copy_work_over(Handle list) {
  char bytes[2 * piece]; // on the stack: the segment has no room for another buffer
  if (!rewind(work_file.file) || !rewind(list))
    return false;
  for (;;) {
    long n = read_block(work_file.file, bytes);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    if (!write_here(list, std::span(bytes, static_cast<std::size_t>(n))))
      return false;
  }
  // A write of no bytes ends the file where it stands.
  Registers end{.ax = 0x4000, .bx = word(list), .cx = 0};
  return call(end) && sync(list);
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
      if ((attributes & (read_only | directory)) != 0)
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
    work_file.fresh = fresh;
    return file;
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

// DOS has no links.
bool leads_to(Handle /*dir*/, const char * /*name*/, Handle /*file*/) { return false; }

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

bool rewind(Handle file) {
  std::uint32_t start = 0;
  return seek(file, 0, start);
}

bool write_all(Handle file, std::span<const char> bytes) {
  // A write of no bytes would cut the file off where it stands, so none is made.
  if (!bytes.empty() && file != 1 && !room_to_write(file, static_cast<std::uint32_t>(bytes.size())))
    return false;
  return write_here(file, bytes);
}

bool write_pieces(Handle file, std::span<const std::span<const char>> pieces) {
  // NOLINTNEXTLINE(readability-use-anyofallof): the DOS build has no <algorithm>
  for (std::span<const char> piece : pieces)
    if (!write_all(file, piece))
      return false;
  return true;
}

bool write_output(std::span<const char> bytes) { return write_all(1, bytes); }

// The list is written over in place (see replace): it keeps its attributes
// and its directory entry, and DOS files have no owners, permissions or ACLs.
bool keep_attributes(Handle /*work*/, Handle /*list*/) { return true; }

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

Kind kind_of(Handle /*dir*/, const char *name) {
  std::uint16_t attributes = 0;
  if (!attributes_of(name, attributes))
    return error == file_not_found ? Kind::absent : Kind::failed;
  return (attributes & directory) != 0 ? Kind::other : Kind::file;
}

bool remove_file(Handle /*dir*/, const char *name) {
  bool removed = remove(name);
  write_buffers();
  return removed || error == file_not_found;
}

// Only a file with no clusters, or one whose text has no other copy to
// share clusters with, is given a name: a rename cut in two leaves it under
// both names, which the next run refuses.
bool give_name(Handle /*dir*/, const char *from, const char *to) {
  bool renamed = rename(from, to);
  write_buffers();
  return renamed;
}

// DOS renames in steps of its own: DOSBox, for one, writes the new
// directory entry and then marks the old one deleted, and a reset between
// the two leaves one file under two names, whose removal under either name
// frees the other's text. So the new list is never renamed into place:
// with the work file committed whole, an empty marker file is made, the
// work file is written over the list (a new list from nothing is made under
// its name first), the list is committed, and the marker goes; then the work
// file, only a copy now, is removed. A reset at any moment leaves the list
// untouched with no marker, or the marker and the whole new list in the
// work file, from which the next run makes the list again (see
// finish_replacement). Only empty files, the program's own work file and,
// beside the marker, a list whose whole new text the work file holds are
// ever removed. Written over in place, the list keeps its name, its
// attributes and its directory entry.
bool replace(Handle /*dir*/, Handle /*work*/, const char * /*from*/, const char *to,
             const Version *list) {
  Handle file = none;
  if (list != nullptr) {
    // The list must still be the very file that was copied.
    Version now;
    if (!open(to, for_reading_and_writing | deny_none, file))
      return false;
    if (is_device(file) || !version_of(file, now) || now != *list) {
      (void)close(file); // only looked at
      return false;
    }
  }
  // A replacement cut part way, whose marker is left from before, may have
  // left the list's FAT chain running into a free cluster: DOSBox chains a
  // cluster to a file before it marks the cluster taken. Written over, the
  // list would go into that cluster, which stays free for the next file to
  // take. So the list is removed, which frees its chain up to the free
  // cluster, and made anew from the work file, which holds the whole new
  // list, with the list's hidden and system attributes.
  std::uint16_t kept = 0;
  if (file != none && attributes_of(copying_name, kept)) {
    bool known = attributes_of(to, kept);
    (void)close(file); // only looked at
    file = none;
    list = nullptr;
    if (!known || !remove(to))
      return false;
  }
  // Written over, the list grows to the work file's size: the clusters it
  // needs are there before anything is written, and one more outside the
  // root for the marker's entry. A new list shorter than the
  // list (text after its Ctrl-Z dropped) is refused: DOSBox, for one, does
  // not shorten a file by a write of no bytes at its new end, so the old
  // text's tail would stay behind the new.
  std::uint32_t list_size = 0;
  std::uint32_t new_size = 0;
  if ((file != none && !size_of(file, list_size)) || !size_of(work_file.file, new_size) ||
      new_size < list_size || !room(list_size, new_size, in_root() ? 0 : 1)) {
    if (file != none)
      (void)close(file); // only looked at
    return false;
  }
  // A marker left from before stays: the run puts right what it marks.
  work_file.fresh = false;
  Handle marker = create_new(copying_name);
  bool made = marker != none;
  if (made ? !close(marker) : error != file_exists) {
    if (made)
      (void)remove(copying_name); // empty: its removal frees nothing
    if (file != none)
      (void)close(file); // only looked at
    return false;
  }
  write_buffers();
  // With no list before, DOS's create refuses a list made meanwhile.
  if (list == nullptr)
    file = create_new(to, kept);
  // The list is written over from a handle of its own, never sought to its
  // end: DOSBox, for one, wrote a list of 64 KiB over from the handle whose
  // size was just looked at elsewhere than into its clusters.
  else if (!close(file) || !open(to, for_reading_and_writing | deny_none, file))
    file = none;
  bool copied = file != none && copy_work_over(file);
  if (file != none && !close(file))
    copied = false;
  if (!copied) {
    // The list may be cut part way: the marker and the work file stay, and
    // the next run writes the list again. A new list from nothing that was
    // not begun is removed with the marker that this run made; one left
    // from before stays with the work file it marks.
    if (file == none && list == nullptr && made)
      (void)remove_file(none, copying_name); // empty: should it stay, the next run refuses
    return false;
  }
  if (!remove_file(none, copying_name))
    return false;
  if (!close_work())
    return true;                           // the list is new; the next run renews the work file
  (void)remove_file(none, work_file.name); // one that stays is renewed by the next run
  return true;
}

// Each rename was written to the disk as it was made.
bool sync_directory(Handle /*dir*/, Handle /*work*/) { return true; }

void discard(Handle /*dir*/, const char *name, Handle work) {
  // With the marker there, the list may be part way through being written
  // over, and the work file holds its only whole text (see replace).
  std::uint16_t kind = 0;
  if (!work_file.fresh && attributes_of(copying_name, kind)) {
    (void)close_work(); // only read: its close loses nothing
    return;
  }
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
