// main.cpp - add-quorvant: the add-entry run and its one exit, finish.
#include "file_services.hpp"
#include "list_rules.hpp"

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

constexpr std::size_t block_size = std::size_t{64} << 10;

files::Handle dir = files::none;  // the current directory, locked for the whole run
files::Handle list = files::none; // the list, open for reading
files::Handle work = files::none; // the work file, open for writing
bool work_written = false;        // the work file may hold part of a new list

char list_name[16]; // the list's name in the directory
char block[block_size];
char dos[2 * block_size];

// Ends the run: closes what is open, drops a new list that was not put in
// place, and prints the message as one line.
[[noreturn]] void finish(std::string_view message, int status) {
  if (list != files::none)
    (void)files::close_file(list);
  if (work_written)
    files::discard(dir, list_rules::work_name, work);
  if (work != files::none)
    (void)files::close_file(work);
  std::memcpy(block, message.data(), message.size());
  block[message.size()] = '\n';
  std::size_t n = list_rules::to_dos(std::span(block, message.size() + 1), dos);
  (void)files::write_output(std::span(dos, n));
  std::exit(status);
}

void write_work(std::span<const char> text) {
  std::size_t n = list_rules::to_dos(text, dos);
  if (!files::write_all(work, std::span(dos, n)))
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

bool list_mentions_word() {
  list_rules::TextEnd end;
  list_rules::Search search;
  for (auto text = next_text(end); !text.empty(); text = next_text(end))
    if (list_rules::search_text(search, text))
      return true;
  return false;
}

void write_entry() {
  char entry[64];
  std::size_t n = 0;
  for (std::string_view line : list_rules::entry_lines) {
    std::memcpy(entry + n, line.data(), line.size());
    n += line.size();
  }
  write_work(std::span(entry, n));
}

void copy_list() {
  if (!files::rewind(list))
    finish(cant_read, 1);
  list_rules::TextEnd end;
  for (auto text = next_text(end); !text.empty(); text = next_text(end))
    write_work(text);
}

} // namespace

// add-quorvant puts a five-line entry for QUORVANT at the top of the auto-run
// list execauto.yqb in the current directory, unless the list mentions
// QUORVANT already, and says in one line what happened. The new list is
// written to the work file $temp$.$$$ and renamed over the old one in one
// step, so that the list is at all times either the old one or the new one.
int main() {
  // Runs in one directory take turns: none may empty the work file while
  // another is between writing it and renaming it.
  dir = files::lock_directory();
  if (dir == files::none)
    finish(cant_open_work, 1);
  work = files::open_work(dir, list_rules::work_name);
  if (work == files::none)
    finish(cant_open_work, 1);

  bool replaceable = false;
  switch (files::find_file(dir, list_rules::list_name, list_name)) {
  case files::Lookup::failed:
    finish(cant_read, 1);
  case files::Lookup::absent:
    break;
  case files::Lookup::found:
    list = files::open_list(dir, list_name, replaceable);
    if (list == files::none)
      finish(cant_read, 1);
    if (list_mentions_word())
      finish(already_there, 1);
    if (!replaceable)
      finish(cant_replace, 1);
    break;
  }

  work_written = true;
  write_entry();
  if (list != files::none) {
    copy_list();
    if (!files::keep_attributes(work, list))
      finish(cant_replace, 1);
    (void)files::close_file(list); // it was only read: its close loses nothing
    list = files::none;
  }
  if (!files::sync(work))
    finish(cant_write, 1);
  bool closed = files::close_file(work);
  work = files::none;
  if (!closed)
    finish(cant_write, 1);

  if (!files::replace(dir, list_rules::work_name, list_name))
    finish(cant_replace, 1);
  work_written = false;
  // The list is the new one now, whatever the directory's sync says.
  (void)files::sync_directory(dir);
  finish(added, 0);
}
