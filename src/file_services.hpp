// file_services.hpp - the file services of the run: a thin layer over the
// POSIX calls, working on files in the locked current directory.
#pragma once

#include <span>

namespace files {

// Permission bits, owner and group of a file.
struct Attributes {
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// Opens the current directory and takes the lock that all runs in it share,
// waiting while another run holds it. Returns the directory, or -1.
int lock_directory();

// Creates the work file, or empties it when it is an ordinary file with one
// link whose owner may write it. Returns the file, or -1, having changed
// nothing: a link, a directory, a FIFO or a read-only file is left as it is.
int open_work(int dir, const char *name);

enum class Lookup { absent, found, failed };

// Looks for the file called name, or else one whose name equals it ignoring
// the case of letters (the least such name, bytewise, when there are several),
// and puts the name to use into found, which holds at least one byte more:
// the name found, or name itself when there is no such file.
Lookup find_file(int dir, const char *name, std::span<char> found);

// What the run needs to know of an open list.
struct ListInfo {
  bool replaceable = false; // neither a symbolic link nor read-only
  Attributes attributes;
};

// Opens an existing list for reading, through a symbolic link too. Returns
// the file, or -1 when it cannot be read or is not an ordinary file. Opening
// it never blocks.
int open_list(int dir, const char *name, ListInfo &info);

// Reads the next block; returns its size, 0 at the end of the file, -1 on error.
long read_block(int fd, std::span<char> buffer);
bool rewind(int fd);
bool write_all(int fd, std::span<const char> bytes);

// Gives the file the attributes of another.
bool keep_attributes(int fd, const Attributes &attributes);
bool sync(int fd);
bool close_file(int fd);

// Renames from over to in one step: to names either its old file or the new.
bool replace(int dir, const char *from, const char *to);

// Removes the file called name, or else empties it through fd when fd >= 0.
void discard(int dir, const char *name, int fd);

} // namespace files
