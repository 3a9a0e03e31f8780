// file_services.hpp - the file services of the run: a thin layer over the
// platform's calls (POSIX or Win32), working on files in the locked current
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

// Takes the lock that all runs in the current directory share, waiting while
// another run holds it, and returns what the other services take as the
// directory; none on failure. The lock leaves no file behind.
Handle lock_directory();

// Creates the work file, or empties it when it is an ordinary file with one
// link that is not read-only. Returns the file, or none, having changed
// nothing: a link, a directory, a FIFO or a read-only file is left as it is.
Handle open_work(Handle dir, const char *name);

enum class Lookup { absent, found, failed };

// Looks for the file called name, or else one whose name equals it ignoring
// the case of letters, and puts the name to use into found, which holds at
// least one byte more: the name found, or name itself when there is none.
Lookup find_file(Handle dir, const char *name, std::span<char> found);

// Opens an existing list for reading, through a symbolic link too, and tells
// whether it may be replaced: it is neither a link nor read-only. Returns the
// file, or none when it cannot be read or is not an ordinary file. Opening it
// never blocks.
Handle open_list(Handle dir, const char *name, bool &replaceable);

// Reads the next block; returns its size, 0 at the end of the file, -1 on error.
long read_block(Handle file, std::span<char> buffer);
bool rewind(Handle file);
bool write_all(Handle file, std::span<const char> bytes);
bool write_output(std::span<const char> bytes);

// Gives the work file the permissions, owner and group of the list.
bool keep_attributes(Handle work, Handle list);
bool sync(Handle file);
bool close_file(Handle file);

// Renames from over to in one step: to names either its old file or the new.
bool replace(Handle dir, const char *from, const char *to);
// Makes a replacement done in the directory last through a crash.
bool sync_directory(Handle dir);

// Leaves no new list in the work file called name: removes it, or empties it
// through file when that is open.
void discard(Handle dir, const char *name, Handle file);

} // namespace files
