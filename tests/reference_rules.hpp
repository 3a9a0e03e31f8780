// reference_rules.hpp - plain whole-buffer forms of the list's text rules,
// for the tests to hold the block-wise rules against.
#pragma once

#include "list_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The text of a file: all before its first Ctrl-Z.
inline std::string_view text(std::string_view file) { return file.substr(0, file.find('\x1a')); }

// Whether the text, less its CR bytes and with a to z as capitals, holds the word.
inline bool mentions_word(std::string_view file) {
  std::string s;
  for (char c : text(file))
    if (c != '\r')
      s += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return s.find("QUORVANT") != std::string::npos;
}

// The text as the new list holds it: CR bytes dropped, line feeds as CR LF.
inline std::string copy(std::string_view file) {
  std::string s;
  for (char c : text(file)) {
    if (c == '\n')
      s += "\r\n";
    else if (c != '\r')
      s += c;
  }
  return s;
}

// Every scan that the rules have, for the tests to run each that the
// processor can.
inline constexpr list_rules::Scan scans[] = {list_rules::Scan::bytes, list_rules::Scan::sse2,
                                             list_rules::Scan::avx2};

// The text written the DOS way, as list_rules::to_dos writes it.
inline std::string to_dos(std::span<const char> text) {
  std::string out(2 * text.size(), '\0');
  out.resize(list_rules::to_dos(text, out));
  return out;
}

// The text written the DOS way as the run writes it: in the pieces that
// list_rules::dos_pieces cuts it into, at most `most` of them, or else by
// to_dos.
inline std::string in_pieces(std::span<const char> text, std::size_t most) {
  std::vector<std::span<const char>> pieces(most);
  std::size_t count = list_rules::dos_pieces(text, pieces);
  if (count > most)
    return to_dos(text);
  std::string out;
  for (std::span<const char> piece : std::span(pieces).first(count))
    out.append(piece.data(), piece.size());
  return out;
}

struct Result {
  bool mentions_word = false;
  std::string copy;   // by to_dos
  std::string pieces; // by the pieces of dos_pieces, or by to_dos when they are too many
};

// The rules as the run applies them, over the file read in blocks whose sizes
// next_size() gives, each block cut into at most most_pieces pieces.
template <class NextSize>
Result by_blocks(std::string_view file, NextSize next_size, std::size_t most_pieces = 16) {
  list_rules::TextEnd end;
  list_rules::TextEnd search_end;
  list_rules::Search search;
  Result result;
  for (std::size_t at = 0; at < file.size();) {
    std::size_t size = std::min<std::size_t>(next_size(), file.size() - at);
    result.mentions_word = list_rules::search_block(search, search_end, {file.data() + at, size}) ||
                           result.mentions_word;
    auto text = list_rules::take_text(end, {file.data() + at, size});
    result.copy += to_dos(text);
    result.pieces += in_pieces(text, most_pieces);
    at += size;
  }
  return result;
}

} // namespace reference
