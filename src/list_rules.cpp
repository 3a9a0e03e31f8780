// list_rules.cpp - the reading, search and writing rules of the auto-run list.
#include "list_rules.hpp"

#include <cstring>

namespace list_rules {

namespace {

constexpr char cr = 13;
constexpr char lf = 10;

constexpr char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::span<const char> take_text(TextEnd &end, std::span<const char> block) {
  if (end.reached)
    return {};
  const void *z = std::memchr(block.data(), ctrl_z, block.size());
  if (z == nullptr)
    return block;
  end.reached = true;
  return block.first(static_cast<std::size_t>(static_cast<const char *>(z) -
                                               block.data()));
}

// No letter of the search word starts it again, so after a mismatch the only
// partial match left is the mismatched byte itself when it is the first letter.
static_assert(search_word.find(search_word[0], 1) == std::string_view::npos);

bool search_text(Search &search, std::span<const char> text) {
  if (search.matched == search_word.size())
    return true;
  for (char c : text) {
    if (c == cr)
      continue;
    c = upper(c);
    if (c == search_word[search.matched]) {
      if (++search.matched == search_word.size())
        return true;
    } else {
      search.matched = c == search_word[0] ? 1 : 0;
    }
  }
  return false;
}

std::size_t to_dos(std::span<const char> text, std::span<char> out) {
  std::size_t n = 0;
  for (char c : text) {
    if (c == cr)
      continue;
    if (c == lf)
      out[n++] = cr;
    out[n++] = c;
  }
  return n;
}

} // namespace list_rules
