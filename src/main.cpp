// main.cpp - add-quorvant: the add-entry run and its one exit, finish.
#include "file_services.hpp"
#include "list_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view cant_open_work = "Can't open the work file.";
constexpr std::string_view already_there =
    "There is already an entry in EXECAUTO.YQB for QUORVANT.";
constexpr std::string_view added = "An entry for QUORVANT has been added to EXECAUTO.YQB.";
constexpr std::string_view cant_read = "Can't read EXECAUTO.YQB.";
constexpr std::string_view cant_write = "Can't write the work file.";
constexpr std::string_view cant_replace = "Can't replace EXECAUTO.YQB.";

// A DOS .COM program holds its code, data, buffers and stack in 64 KiB.
#if defined(ADD_QUORVANT_DOS)
constexpr std::size_t block_size = std::size_t{16} << 10;
#else
constexpr std::size_t block_size = std::size_t{128} << 10;
#endif
constexpr std::size_t most_pieces = 64; // a block cut into more is copied into dos
// DOS runs one program at a time: nothing edits the list during a run, and
// the times of its files are never unsure, so no digest is needed there.
#if defined(ADD_QUORVANT_DOS)
constexpr bool dos_program = true;
#else
constexpr bool dos_program = false;
#endif
constexpr bool digests = !dos_program;

files::Handle dir = files::none;  // the current directory
files::Handle list = files::none; // the list, open for reading
files::Handle work = files::none; // the work file, locked for the whole run
bool work_discarded = false;      // the work file is to go, not be left empty

char list_name[16]; // the list's name in the directory
char block[block_size];
char dos[2 * block_size];

// Ends the run: closes what is open, drops a new list that was not put in
// place, and prints the message as one line.
[[noreturn]] void finish(std::string_view message, int status) {
  if (list != files::none)
    (void)files::close_file(list);
  if (work_discarded)
    files::discard(dir, list_rules::work_name, work);
  if (work != files::none)
    (void)files::close_file(work);
  std::memcpy(block, message.data(), message.size());
  block[message.size()] = '\n';
  std::size_t n = list_rules::to_dos(std::span(block, message.size() + 1), dos);
  (void)files::write_output(std::span(dos, n));
  std::exit(status);
}

// Writes text the DOS way to the work file. Text that is mostly DOS text
// already is written from where it lies, in pieces; other text is copied the
// DOS way into dos first.
void write_work(std::span<const char> text) {
  std::span<const char> pieces[most_pieces];
  std::size_t n = list_rules::dos_pieces(text, pieces);
  bool written = n <= most_pieces
                     ? files::write_pieces(work, std::span(pieces, n))
                     : files::write_all(work, std::span(dos, list_rules::to_dos(text, dos)));
  if (!written)
    finish(cant_write, 1);
}

// The next block of the list's text; empty at the end of the text.
std::span<const char> next_text(list_rules::TextEnd &end) {
  if (end.reached)
    return {};
  long n = files::read_block(list, block);
  if (n < 0)
    finish(cant_read, 1);
  return list_rules::take_text(end, std::span(block, static_cast<std::size_t>(n)));
}

// The next block of the list as it is looked through; empty at its end.
std::span<const char> next_look(files::Look &look) {
  const char *bytes = nullptr;
  long n = files::look_block(list, look, block, bytes);
  if (n < 0)
    finish(cant_read, 1);
  return {bytes, static_cast<std::size_t>(n)};
}

void write_entry() { write_work(list_rules::entry_dos); }

// A digest of text read block by block, however it is cut into blocks, that
// tells apart any two texts that an edit makes, but by rare chance. It takes
// the text 16 bytes at a time: a step that each of them, and the sum before,
// changes, whatever the others are.
struct Digest {
  std::uint64_t sum = 0;
  std::uint64_t length = 0; // bytes taken
  char part[16] = {};       // the last length % 16 of them
};

void mix(std::uint64_t &sum, const char *bytes) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, bytes, sizeof a);
  std::memcpy(&b, bytes + sizeof a, sizeof b);
  sum = ((sum ^ a) * 0x9e3779b97f4a7c15) ^ (b * 0xc2b2ae3d27d4eb4f);
  sum ^= sum >> 29;
}

void add(Digest &d, std::span<const char> text) {
  std::size_t begun = d.length % sizeof d.part;
  d.length += text.size();
  if (begun != 0) {
    std::size_t n = std::min(text.size(), sizeof d.part - begun);
    std::memcpy(d.part + begun, text.data(), n);
    if (begun + n < sizeof d.part)
      return;
    mix(d.sum, d.part);
    text = text.subspan(n);
  }
  for (; text.size() >= sizeof d.part; text = text.subspan(sizeof d.part))
    mix(d.sum, text.data());
  std::memcpy(d.part, text.data(), text.size());
}

std::uint64_t digest_of(Digest d) {
  std::size_t begun = d.length % sizeof d.part;
  std::memset(d.part + begun, 0, sizeof d.part - begun);
  mix(d.sum, d.part);
  return (d.sum ^ d.length) * 0x9e3779b97f4a7c15;
}

void add_zeros(Digest &d, unsigned long long count) {
  constexpr char zeros[16] = {};
  for (; count >= sizeof zeros; count -= sizeof zeros)
    add(d, zeros);
  add(d, std::span(zeros, static_cast<std::size_t>(count)));
}

// The digest of the text that the search looked through, where the list's
// times are unsure: the copy must be of that very text.
std::uint64_t searched_text = 0;

// Whether the list mentions the word; when seen says so, the digest of the
// text looked through is left in searched_text.
bool list_mentions_word(bool seen) {
  list_rules::TextEnd end;
  list_rules::Search search;
  files::Look look;
  list_rules::TextEnd seen_end;
  Digest digest;
  bool found = false;
  while (!found && !end.reached) {
    std::span<const char> next = next_look(look);
    if (next.empty())
      break;
    if (digests && seen && look.hole != 0)
      add_zeros(digest, look.hole);
    else if (digests && seen)
      add(digest, list_rules::take_text(seen_end, next));
    found = list_rules::search_block(search, end, next);
  }
  searched_text = seen ? digest_of(digest) : 0;
  return found;
}

// Reads the list's text from its start, copying it after the entry when
// copy says so; returns the text's digest when summed says so, else 0.
// The digest is needed only where the list's times may not show an edit.
// There the text copied is searched too: the times cannot show an edit made
// since the search either, which may have put the word in.
std::uint64_t read_list(bool copy, bool summed) {
  if (!files::rewind(list))
    finish(cant_read, 1);
  list_rules::TextEnd end;
  Digest digest;
  list_rules::Search search;
  list_rules::TextEnd searched;
  bool mentions = false;
  for (auto text = next_text(end); !text.empty(); text = next_text(end)) {
    if (copy)
      write_work(text);
    if (digests && summed)
      add(digest, text);
    if (digests && summed && copy)
      mentions = mentions || list_rules::search_block(search, searched, text);
  }
  if (copy && mentions)
    finish(already_there, 1);
  return summed ? digest_of(digest) : 0;
}

// Ends a run that found what a reset left and cannot put it right safely:
// everything stays as it was, but a work file that this run made, which goes.
[[noreturn]] void refuse(std::string_view message, bool fresh) {
  work_discarded = fresh;
  finish(message, 1);
}

// Whether the next bytes of file are exactly expected, which holds no more
// than block_size bytes. They are read into the upper half of dos.
bool next_bytes_are(files::Handle file, std::span<const char> expected) {
  std::span<char> got(dos + block_size, block_size);
  while (!expected.empty()) {
    long n = files::read_block(file, got.first(expected.size()));
    if (n <= 0 || std::memcmp(got.data(), expected.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    expected = expected.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether file, read from its start, starts with the entry, as every new
// list does.
bool starts_with_entry(files::Handle file) {
  return files::rewind(file) && next_bytes_are(file, list_rules::entry_dos);
}

// Whether a and b, read from their starts, hold the same bytes; false when
// either cannot be read to its end.
bool same_bytes(files::Handle a, files::Handle b) {
  if (!files::rewind(a) || !files::rewind(b))
    return false;
  for (;;) {
    long n = files::read_block(a, std::span(block, block_size));
    if (n < 0)
      return false;
    if (n == 0)
      return files::read_block(b, std::span(block, 1)) == 0;
    if (!next_bytes_are(b, std::span(block, static_cast<std::size_t>(n))))
      return false;
  }
}

// Whether the work file, left from before, is bound up with the list named
// name, which starts with the entry, so that it is to be kept as it is. It
// may be the list itself under a second name, when it holds the list's very
// bytes: a rename on FAT cut between its writes leaves one file under both
// names (DOSBox's renames, earlier versions of the DOS program, Linux's vfat
// while it syncs), and removing it would free the list's clusters. The run
// then finds the entry in the list and writes nothing. When it holds other
// bytes that start with the entry too, it is what a replacement cut while
// the list was written over leaves once its marker is gone: it may hold the
// only whole new list, and the run refuses.
bool bound_up_with_list(const char *name) {
  // Either work file starts with the entry: most left from before are empty.
  if (!starts_with_entry(work))
    return false;
  bool replaceable = false;
  files::Version version;
  files::Handle other = files::open_list(dir, name, replaceable, version);
  if (other == files::none)
    return false; // the lookup of the list that follows tells why
  bool entry = starts_with_entry(other);
  bool same = entry && same_bytes(other, work);
  (void)files::close_file(other); // only read
  if (entry && !same)
    finish(cant_open_work, 1);
  return same;
}

// Whether file, read from its start, holds exactly the new list that a run
// makes of the list old: the entry, then old's text copied the DOS way.
// False when either cannot be read to its end.
bool holds_new_list(files::Handle file, files::Handle old) {
  if (!starts_with_entry(file))
    return false;
  list_rules::TextEnd end;
  while (!end.reached) {
    long n = files::read_block(old, std::span(block, block_size / 2));
    if (n < 0)
      return false;
    if (n == 0)
      break;
    std::span<const char> part =
        list_rules::take_text(end, std::span(block, static_cast<std::size_t>(n)));
    if (!next_bytes_are(file, std::span(dos, list_rules::to_dos(part, dos))))
      return false;
  }
  return files::read_block(file, std::span(block, 1)) == 0;
}

// Puts the work file, which holds the whole new list, committed, in the
// place of the list of that version (open, or none with no list), with the
// list's attributes. Without a list it keeps its own: the work file that a
// reset left was made by the DOS program on a FAT disk, which has none to
// give, and one left from before may not be open to have them set.
void put_in_place(const files::Version *version) {
  bool given = list == files::none || files::keep_attributes(work, list);
  if (list != files::none)
    (void)files::close_file(list); // only read
  list = files::none;
  if (!given || !files::replace(dir, work, list_rules::work_name, list_name, version) ||
      !files::sync_directory(dir, work))
    finish(cant_replace, 1);
}

// Whether the file called name holds nothing, as a marker does: a file of
// the user's own with bytes in it under that name is no marker.
bool empty_file(const char *name) {
  bool replaceable = false;
  files::Version version;
  files::Handle file = files::open_list(dir, name, replaceable, version);
  bool empty = file != files::none && files::read_block(file, std::span(block, 1)) == 0;
  if (file != files::none)
    (void)files::close_file(file); // only read
  return empty;
}

// Finishes a replacement of the DOS program that a reset cut while the list
// was being written over: the work file, committed whole before the empty
// marker was made, is put in the list's place (on DOS, written over it
// again), and the marker goes. A marker beside no new list (the work file
// removed or emptied after the reset) leaves the list, which may be cut part
// way, as the only text there is: nothing is changed.
void finish_replacement(bool fresh, files::Kind marker) {
  if (marker != files::Kind::file || fresh || !empty_file(list_rules::marker_name) ||
      files::kind_of(dir, list_rules::work_name) != files::Kind::file || !starts_with_entry(work))
    refuse(marker == files::Kind::failed ? cant_read : cant_replace, fresh);
  files::Lookup lookup = files::find_file(dir, list_rules::list_name, list_name);
  if (lookup == files::Lookup::failed)
    finish(cant_read, 1);
  files::Version version;
  if (lookup == files::Lookup::found) {
    bool replaceable = false;
    list = files::open_list(dir, list_name, replaceable, version);
    if (list == files::none)
      finish(cant_read, 1);
    if (!replaceable)
      finish(cant_replace, 1);
  }
  put_in_place(lookup == files::Lookup::found ? &version : nullptr);
  // The list is the new one: a marker that cannot be removed is refused by
  // the next run, which changes nothing.
  (void)files::remove_file(dir, list_rules::marker_name);
}

// Puts right what a reset of the DOS program left in the middle of a
// replacement: the marker (see finish_replacement), or, from earlier
// versions, which renamed the old list aside to the backup name and the
// work file into the list's place, the backup. A new list is taken for the
// one made of the backup only when it holds exactly that, byte for byte;
// only then does it get the list's name, or the backup go. The backup alone
// gets its name back. Anything else under these names (a list made after a
// reset, a work file cut short, one file under two names) is left exactly as
// it is. True when the work file has gone into the list's place, and a
// fresh one is to be taken.
bool put_right(bool fresh) {
  files::Kind marker = files::kind_of(dir, list_rules::marker_name);
  if (marker != files::Kind::absent) {
    finish_replacement(fresh, marker);
    return true;
  }
  files::Kind backup = files::kind_of(dir, list_rules::backup_name);
  if (backup == files::Kind::absent)
    return false;
  if (backup != files::Kind::file)
    refuse(backup == files::Kind::failed ? cant_read : cant_replace, fresh);
  bool replaceable = false;
  files::Version version;
  files::Handle old = files::open_list(dir, list_rules::backup_name, replaceable, version);
  files::Lookup lookup = files::find_file(dir, list_rules::list_name, list_name);
  bool new_list = !fresh && files::kind_of(dir, list_rules::work_name) == files::Kind::file &&
                  files::rewind(work) && files::read_block(work, std::span(block, 1)) != 0;
  if (old == files::none || lookup == files::Lookup::failed)
    refuse(cant_read, fresh); // old, only opened, is closed as the run ends
  bool found = lookup == files::Lookup::found;
  if (found)
    list = files::open_list(dir, list_name, replaceable, version);
  bool made = new_list ? !found && holds_new_list(work, old)
                       : !found || (list != files::none && holds_new_list(list, old));
  (void)files::close_file(old); // only read
  if (list != files::none)
    (void)files::close_file(list); // only read
  list = files::none;
  if (!made)
    refuse(cant_replace, fresh);
  if (new_list) {
    put_in_place(nullptr);
  } else if (!found) {
    if (!files::give_name(dir, list_rules::backup_name, list_name))
      refuse(cant_replace, fresh);
    return false;
  }
  // The new list has its name: the old one can go. Should the removal fail,
  // the next run tries again.
  (void)files::remove_file(dir, list_rules::backup_name);
  return new_list;
}

// Whether file, read from its start, holds no byte; false when it cannot be
// read.
bool holds_nothing(files::Handle file) {
  return files::rewind(file) && files::read_block(file, std::span(block, 1)) == 0;
}

// Looks the list up and opens it into list (none when there is no list), and
// ends the run when it cannot be read, mentions QUORVANT already, or cannot
// be replaced. fresh tells whether this run made the work file, which goes
// when the list turns out to be that very file. A list of the version
// searched (when not null) is not searched again: its times show any edit
// since, unless they are unsure.
files::Lookup open_the_list(bool fresh, bool &replaceable, files::Version &version,
                            const files::Version *searched) {
  files::Lookup lookup = files::find_file(dir, list_rules::list_name, list_name);
  if (lookup == files::Lookup::found)
    list = files::open_list(dir, list_name, replaceable, version);
  if (list != files::none && files::same_file(list, work)) {
    work_discarded = fresh; // made by this run: nothing was there before
    finish(cant_open_work, 1);
  }
  if (lookup == files::Lookup::failed || (lookup == files::Lookup::found && list == files::none))
    finish(cant_read, 1);
  if (list != files::none) {
    // The DOS program searches again: the comparison would not fit in its
    // 64 KiB, and on a network drive another machine's run may take its turn.
    bool known =
        !dos_program && searched != nullptr && !version.times_unsure && version == *searched;
    if (!known && list_mentions_word(digests && version.times_unsure))
      finish(already_there, 1);
    if (!replaceable)
      finish(cant_replace, 1);
  }
  return lookup;
}

} // namespace

// add-quorvant puts a five-line entry for QUORVANT at the top of the auto-run
// list execauto.yqb in the current directory, unless the list mentions
// QUORVANT already, and says in one line what happened. The new list is
// written to the work file $temp$.$$$ and renamed over the old one in one
// step, so that the list is at all times either the old one or the new one.
int main() {
  files::start();
  dir = files::open_directory();
  if (dir == files::none)
    finish(cant_open_work, 1);
  // The work file is the lock: runs in one directory take turns, and none
  // touches the list or a work file while another is between writing the
  // work file and renaming it.
  bool fresh = false;
  work = files::lock_work(dir, list_rules::work_name, fresh);
  if (work == files::none)
    finish(cant_open_work, 1);
  // What a reset of the DOS program left is put right first, on every
  // system: a FAT stick may be moved between them.
  while (put_right(fresh)) {
    (void)files::close_file(work); // the list now, or removed
    work = files::lock_work(dir, list_rules::work_name, fresh);
    if (work == files::none)
      finish(cant_open_work, 1);
  }

  // A work file left from before that holds text is replaced by a fresh one
  // at once: its text would be lost with it, so a list that is, or leads to,
  // it is refused first. An empty one is replaced only when the run is about
  // to write: a run that finds the entry then removes nothing. On a network
  // share the runs waiting for their turn hold the work file open, and the
  // server keeps a file whose removal is pending at its name until the last
  // of them closes it: a removal at every run would keep them all waiting.
  bool renew_later = false;
  if (!fresh) {
    files::Lookup seen = files::find_file(dir, list_rules::list_name, list_name);
    if (seen == files::Lookup::failed)
      finish(cant_read, 1);
    if (seen == files::Lookup::found && files::leads_to(dir, list_name, work))
      finish(cant_open_work, 1);
    renew_later = holds_nothing(work);
    if (!renew_later && (seen != files::Lookup::found || !bound_up_with_list(list_name)))
      work = files::renew_work(dir, list_rules::work_name, work);
    if (work == files::none)
      finish(cant_open_work, 1);
  }

  bool replaceable = false;
  files::Version version;
  files::Lookup lookup = open_the_list(!renew_later, replaceable, version, nullptr);
  // The lock is let go of during the renewal, and another run may take its
  // turn in between: the list is looked at again once the fresh file is held,
  // and searched again unless it is the very version searched.
  if (renew_later) {
    files::Version searched = version;
    bool was_there = list != files::none;
    if (was_there)
      (void)files::close_file(list); // only read
    list = files::none;
    work = files::renew_work(dir, list_rules::work_name, work);
    if (work == files::none)
      finish(cant_open_work, 1);
    lookup = open_the_list(true, replaceable, version, was_there ? &searched : nullptr);
  }

  work_discarded = true;
  write_entry();
  bool summed = digests && version.times_unsure;
  std::uint64_t copied = 0;
  if (list != files::none) {
    copied = read_list(true, summed);
    if (!files::keep_attributes(work, list))
      finish(cant_replace, 1);
  } else if (!files::new_file_attributes(dir, work)) {
    finish(cant_replace, 1);
  }
  if (!files::sync(work))
    finish(cant_write, 1);
  // Where the list's times cannot show an edit saved meanwhile, its text
  // does: the copy must be of the very text searched, and the list must still
  // hold it.
  if (list != files::none) {
    if (summed && (copied != searched_text || read_list(false, true) != copied))
      finish(cant_replace, 1);
    (void)files::close_file(list); // it was only read: its close loses nothing
    list = files::none;
  }

  // With no list before, one saved meanwhile under another case of its name
  // would stand beside the new one.
  char again[sizeof list_name];
  if (lookup == files::Lookup::absent &&
      files::find_file(dir, list_rules::list_name, again) != files::Lookup::absent)
    finish(cant_replace, 1);
  if (!files::replace(dir, work, list_rules::work_name, list_name,
                      lookup == files::Lookup::found ? &version : nullptr))
    finish(cant_replace, 1);
  work_discarded = false;
  // The list is the new one in the directory now. Until the disk is known to
  // hold it too, a power cut could still bring back the old list, or a
  // damaged one: that answer is neither success nor a failure that left the
  // list as it was.
  bool lasting = files::sync_directory(dir, work);
  (void)files::close_file(work); // synced and renamed: its close loses nothing
  work = files::none;
  if (!lasting)
    finish(cant_write, 2);
  finish(added, 0);
}
