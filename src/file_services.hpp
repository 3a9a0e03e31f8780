// file_services.hpp - the file services of the run: a thin layer over the
// platform's calls (POSIX or Win32), working on files in the current
// directory. The run and the text rules know nothing of the platform.
#pragma once

#include <span>

namespace files {

#if defined(_WIN32)
using Handle = void *;                  // a Win32 HANDLE
inline constexpr Handle none = nullptr; // NOLINT(misc-misplaced-const): a constant handle
#else
using Handle = int; // a file descriptor
inline constexpr Handle none = -1;
#endif

// Which file a name leads to, and when it was last written and last changed
// in any way: a file whose version is unchanged is the same file with the
// same text. The time of the last change is one that no user can set back.
struct Version {
  unsigned long long device = 0;
  unsigned long long file = 0;
  unsigned long long size = 0;
  long long written_seconds = 0;
  long long written_fraction = 0;
  long long changed_seconds = 0;
  long long changed_fraction = 0;
  // The times may not tell an edit made during the run from the file's last
  // change (they keep whole seconds only, or that change was too recent), so
  // that only its text can.
  bool times_unsure = false;
  // Where a file is known by a number of 128 bits (Windows), its upper half.
  unsigned long long file_high = 0;
  bool operator==(const Version &) const = default;
};

// Makes failed writes come back as errors, not as signals that end the run:
// a write past the file size limit, or to a closed pipe. Where files have
// modes, the files the run makes are their owner's to read and write
// whatever the umask, which new_file_attributes still follows.
void start();

// Opens the current directory, where the other services work; none on failure.
Handle open_directory();

// How long a run waits in all for its turn at the lock before it gives up.
// Runs on one list take turns well within it (a run on a 256 MiB list takes
// a fraction of a second), and nobody can hold up another's run for longer.
inline constexpr unsigned most_wait_ms = 30'000;

// Takes the work file called name, which is the lock that all runs in the
// directory share: waits while another run holds it, whoever's run it is, for
// most_wait_ms at most in all, then gives up with none. The
// file returned is locked and still has the name. fresh tells whether this
// run created it (empty, and open to its owner only) or found it left from
// before. A file found must be the program's own ordinary file that the user
// may write (one link, not read-only); otherwise, or when the user may not
// open it, the result is none and nothing has changed.
Handle lock_work(Handle dir, const char *name, bool &fresh);

// Replaces the locked work file left from before by a fresh one, locked in
// turn, and closes the old one. Returns none when the old file cannot be
// removed; it is then left as it is. A name that another of the user's runs
// took meanwhile, or that is gone, is taken again as lock_work does; a file
// of another user's put there is left.
Handle renew_work(Handle dir, const char *name, Handle stale);

// Whether a and b are one file.
bool same_file(Handle a, Handle b);
// Whether the name leads to file, itself or through links (never on DOS,
// which has none).
bool leads_to(Handle dir, const char *name, Handle file);

enum class Lookup { absent, found, failed };

// Looks for the file called name, or else one whose name equals it ignoring
// the case of letters, and puts the name to use into found, which holds at
// least one byte more: the name found, or name itself when there is none.
Lookup find_file(Handle dir, const char *name, std::span<char> found);

// Opens an existing list for reading, through a symbolic link too, and tells
// whether it may be replaced: the file opened is neither reached through a
// link nor read-only. Puts the version of the file opened into version.
// Returns the file, or none when it cannot be read or is not an ordinary
// file. Opening it never blocks, and nothing but an ordinary file is ever
// opened, through links changed meanwhile too.
Handle open_list(Handle dir, const char *name, bool &replaceable, Version &version);

// Reads the next block; returns its size, 0 at the end of the file, -1 on error.
long read_block(Handle file, std::span<char> buffer);

// A file looked through block by block, from its start.
struct Look {
  unsigned long long at = 0;       // where in the file the next block starts
  unsigned long long size = 0;     // the file's size when the look started
  unsigned long long data_end = 0; // where the data from at ends, before a hole
  unsigned long long hole = 0;     // the length of the hole the last block stands for
  bool started = false;
};

// The next block of a file looked through: bytes is set to the block, which
// is read into buffer. Returns its size, 0 at the end of the file, -1 on
// error, a file that shrank during the look included. The block stays valid
// until the next call. Where the system tells the holes of a
// sparse file, a hole is given as one NUL byte and never read, so that
// looking through a file never changes the space it takes; look.hole then
// tells its length, and is 0 after a block of data.
long look_block(Handle file, Look &look, std::span<char> buffer, const char *&bytes);
bool rewind(Handle file);
bool write_all(Handle file, std::span<const char> bytes);
// Writes the pieces one after the other, as write_all would write them joined.
bool write_pieces(Handle file, std::span<const std::span<const char>> pieces);
bool write_output(std::span<const char> bytes);

// Gives the work file the list's access rights and owner: its owner and
// group, its permissions and access ACL, and its extended attributes. Only
// what differs is set. False when any of it cannot be given.
bool keep_attributes(Handle work, Handle list);
// Gives the work file, which replaces no list, what any new file in the
// directory gets.
bool new_file_attributes(Handle dir, Handle work);
bool sync(Handle file);
// Closes file; a lock taken on it is let go of first.
bool close_file(Handle file);

// What a name in the directory is: an ordinary file (not a directory, a
// volume label, a device or a link) that a run of the user's may have left,
// something else, or nothing; failed when that cannot be told. Where files
// have owners, a file that another user could have written, and the user
// could not otherwise have been made to take, is something else.
enum class Kind { absent, file, other, failed };
Kind kind_of(Handle dir, const char *name);

// Removes the ordinary file called name, which is not the work file, and
// makes the removal last as far as the system lets a program. True when
// nothing has the name any more.
bool remove_file(Handle dir, const char *name);

// Gives the ordinary file called from the name to, which must be free, and
// makes the rename last. False when it was not made; nothing has changed then.
bool give_name(Handle dir, const char *from, const char *to);

// Renames the work file from over to in one step, so that to names either
// its old file or the new one. With a list, to must still lead to the very
// file of that version; without one (list is null), to must still be free.
// Otherwise nothing changes and the result is false. True means that to is
// now the work file itself, whatever the rename said: a file that another
// put at from, or at to, never counts.
// On DOS, which renames no file in one step, the work file is written over
// the list in place instead, between the making and the removal of the
// marker, and then removed. A marker left from before is kept for it, and
// the list, which the cut replacement may have left with a FAT chain that
// runs into a free cluster, is then removed and made anew from the work file.
// On an SMB share, where the client removes a file that another program
// holds open when it is renamed over, and then fails, the list goes aside
// under the backup name first and the work file takes its free name; a run
// cut in between leaves the backup for the next run to put right.
// On every system the work file must hold the whole new list, committed.
bool replace(Handle dir, Handle work, const char *from, const char *to, const Version *list);
// Makes the replacement of the list by work, done in dir, last through a
// crash, as far as the system lets a program: work's file and the directory
// are synced. False when a sync failed, or the file system has been set
// read-only meanwhile, as a kernel does when it finds its file system
// damaged, after which what was not yet written is lost.
bool sync_directory(Handle dir, Handle work);

// Removes the locked work file called name, which holds a new list that was
// not put in place. Only the work file itself: another's file put at the name
// is left, and so is the run's own file once another name (the list's) leads
// to it. It is never emptied through the run's handle, since by then another
// name (the list's, after another moved or linked it there) may lead to it:
// one that cannot be removed is left as it is, for the next run to replace.
// Only on DOS, where nothing else runs meanwhile, is it emptied first.
void discard(Handle dir, const char *name, Handle work);

} // namespace files
