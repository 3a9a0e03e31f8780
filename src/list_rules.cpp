// list_rules.cpp - the reading, search and writing rules of the auto-run list.
#include "list_rules.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace list_rules {

namespace {

constexpr char cr = 13;
constexpr char lf = 10;

constexpr char upper_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::span<const char> take_text(TextEnd &end, std::span<const char> block) {
  if (end.reached || block.empty())
    return {};
  const void *z = std::memchr(block.data(), ctrl_z, block.size());
  if (z == nullptr)
    return block;
  end.reached = true;
  return block.first(static_cast<std::size_t>(static_cast<const char *>(z) - block.data()));
}

// No letter of the search word starts it again, so after a mismatch the only
// partial match left is the mismatched byte itself when it is the first letter.
static_assert(search_word.find(search_word[0], 1) == std::string_view::npos);

namespace {

// Where the next byte c stands in text at or after from; text.size() if nowhere.
std::size_t next_byte(std::span<const char> text, std::size_t from, char c) {
  if (from == text.size())
    return from;
  const void *p = std::memchr(text.data() + from, c, text.size() - from);
  return p == nullptr ? text.size()
                      : static_cast<std::size_t>(static_cast<const char *>(p) - text.data());
}

} // namespace

bool search_text(Search &search, std::span<const char> text) {
  if (search.matched == search_word.size())
    return true;
  // Between matches, skip to the next letter that can start one.
  const char first = search_word[0];
  const char first_lower = static_cast<char>(first + 'a' - 'A');
  std::size_t upper = next_byte(text, 0, first);
  std::size_t lower = next_byte(text, 0, first_lower);
  for (std::size_t i = 0; i < text.size();) {
    if (search.matched == 0) {
      if (upper < i)
        upper = next_byte(text, i, first);
      if (lower < i)
        lower = next_byte(text, i, first_lower);
      i = std::min(upper, lower);
      if (i == text.size())
        break;
    }
    char c = text[i++];
    if (c == cr)
      continue;
    c = upper_case(c);
    if (c == search_word[search.matched]) {
      if (++search.matched == search_word.size())
        return true;
    } else {
      search.matched = c == first ? 1 : 0;
    }
  }
  return false;
}

namespace {

// The end of the longest run of text from `from` that is DOS text already:
// each CR in it followed by a line feed, each line feed preceded by a CR.
// Such a run is written unchanged. Lists are mostly such runs, so where the
// processor can, they are looked for sixteen bytes at a time.
std::size_t dos_run_end(std::span<const char> text, std::size_t from) {
  std::size_t j = from;
  bool after_cr = false; // the byte before j is a CR of the run
#if defined(__SSE2__)
  unsigned carry = 0; // a CR in the last byte of the last 16
  const __m128i crs16 = _mm_set1_epi8(cr);
  const __m128i lfs16 = _mm_set1_epi8(lf);
  for (; j + 16 <= text.size(); j += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + j));
    auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, crs16)));
    auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, lfs16)));
    if ((((crs << 1) | carry) & 0xffff) != lfs)
      break;
    carry = crs >> 15;
  }
  after_cr = carry != 0;
#endif
  for (; j < text.size(); ++j) {
    char c = text[j];
    if (after_cr && c != lf)
      return j - 1;
    if (!after_cr && c == lf)
      return j;
    after_cr = c == cr;
  }
  return after_cr ? j - 1 : j;
}

} // namespace

std::size_t to_dos(std::span<const char> text, std::span<char> out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run_end = dos_run_end(text, i);
    std::memcpy(out.data() + n, text.data() + i, run_end - i);
    n += run_end - i;
    i = run_end;
    if (i == text.size())
      break;
    char c = text[i++];
    if (c == cr)
      continue;
    if (c == lf)
      out[n++] = cr;
    out[n++] = c;
  }
  return n;
}

} // namespace list_rules
