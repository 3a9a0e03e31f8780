// list_rules.cpp - the reading, search and writing rules of the auto-run list.
#include "list_rules.hpp"

#include <algorithm>
#include <cstring>

// Every x86-64 processor has SSE2; AVX2 is looked for when the program runs.
// GCC for 64-bit Windows cannot align the stack for 32-byte values, so there
// the widest scan is SSE2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LIST_RULES_SSE2
#include <bit>
#include <cstdint>
#include <immintrin.h>
#if !defined(_WIN32)
#define LIST_RULES_AVX2
// Clang does not read the C library's header as C++ (_Bool).
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
#endif
#endif

namespace list_rules {

namespace {

constexpr char cr = 13;
constexpr char lf = 10;

constexpr char upper_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

Scan chosen_scan = Scan::bytes;
bool scan_chosen = false;

Scan scan_in_use() {
  if (!scan_chosen)
    (void)use_scan(widest_scan()); // the widest scan can always be used
  return chosen_scan;
}

} // namespace

#if defined(LIST_RULES_AVX2)
namespace {

// Whether the processor and the system let the program use AVX2. The C
// library has asked the processor as it started, and keeps the answer;
// libgcc's own look asks it again a dozen times, and each asking traps to
// the host in a virtual machine (about 6 us each, a tenth of a short run).
bool avx2_usable() {
#if defined(CPU_FEATURE_ACTIVE)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return __builtin_cpu_supports("avx2");
#endif
}

} // namespace
#endif

Scan widest_scan() {
#if defined(LIST_RULES_AVX2)
  if (avx2_usable())
    return Scan::avx2;
#endif
#if defined(LIST_RULES_SSE2)
  return Scan::sse2;
#else
  return Scan::bytes;
#endif
}

bool use_scan(Scan scan) {
  if (static_cast<int>(scan) > static_cast<int>(widest_scan()))
    return false;
  chosen_scan = scan;
  scan_chosen = true;
  return true;
}

std::span<const char> take_text(TextEnd &end, std::span<const char> block) {
  if (end.reached || block.empty())
    return {};
  const void *z = std::memchr(block.data(), ctrl_z, block.size());
  if (z == nullptr)
    return block;
  end.reached = true;
  return block.first(static_cast<std::size_t>(static_cast<const char *>(z) - block.data()));
}

namespace {

// Where the next byte c stands in text at or after from; text.size() if nowhere.
std::size_t next_byte(std::span<const char> text, std::size_t from, char c) {
  if (from == text.size())
    return from;
  const void *p = std::memchr(text.data() + from, c, text.size() - from);
  return p == nullptr ? text.size()
                      : static_cast<std::size_t>(static_cast<const char *>(p) - text.data());
}

// Whether c is a letter that starts the search word, in either case: the
// word starts with a letter, and only a letter and its capital differ in
// this one bit.
constexpr char case_bit = 0x20;
constexpr bool starts_word(char c) {
  return static_cast<char>(c | case_bit) == static_cast<char>(search_word[0] | case_bit);
}
static_assert(starts_word('Q') && starts_word('q') && !starts_word('Q' ^ 0x40));

// Where the search stops to look closer: at a letter that starts the word,
// or at the end of the text.
constexpr bool stop(char c) { return starts_word(c) || c == ctrl_z; }

// The scans that go through 64 bytes at a time. Each gives the masks of the
// letters that start the word and of the line ends in 64 bytes of text.
#if defined(LIST_RULES_SSE2)

// The line ends in 64 bytes of text: bit i of crs tells whether byte i is a
// CR, bit i of lfs_after whether byte i + 1 is a line feed.
struct Marks {
  std::uint64_t crs = 0;
  std::uint64_t lfs_after = 0;
};

std::uint64_t mask_of(__m128i a, __m128i b, __m128i c, __m128i d) {
  auto bits = [](__m128i v) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
  };
  return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
}

struct Sse2 {
  static __m128i at(const char *p, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + i);
  }
  static std::uint64_t equal(const char *p, char c, char bit) {
    const __m128i want = _mm_set1_epi8(c);
    const __m128i bits = _mm_set1_epi8(bit);
    auto is = [&](int i) { return _mm_cmpeq_epi8(_mm_or_si128(at(p, i), bits), want); };
    return mask_of(is(0), is(1), is(2), is(3));
  }
  // Which of the 16 bytes at p + 16 i are stops: a letter that starts the
  // word, or Ctrl-Z.
  static __m128i is_stop(const char *p, int i) {
    const __m128i letter = _mm_set1_epi8(static_cast<char>(search_word[0] | case_bit));
    const __m128i bit = _mm_set1_epi8(case_bit);
    const __m128i z = _mm_set1_epi8(ctrl_z);
    const __m128i v = at(p, i);
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit), letter), _mm_cmpeq_epi8(v, z));
  }
  static std::uint64_t stops(const char *p) {
    const __m128i a = is_stop(p, 0);
    const __m128i b = is_stop(p, 1);
    const __m128i c = is_stop(p, 2);
    const __m128i d = is_stop(p, 3);
    // Mostly there is none: that is told at the least cost.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0)
      return 0;
    return mask_of(a, b, c, d);
  }
  // Whether the 128 bytes at p hold no stop: the matches of all of them are
  // gathered first, and told once.
  static bool none(const char *p) {
    auto pair = [p](int i) { return _mm_or_si128(is_stop(p, i), is_stop(p, i + 1)); };
    const __m128i any =
        _mm_or_si128(_mm_or_si128(pair(0), pair(2)), _mm_or_si128(pair(4), pair(6)));
    return _mm_movemask_epi8(any) == 0;
  }
  static Marks marks(const char *p) { return {equal(p, cr, 0), equal(p + 1, lf, 0)}; }
  // Whether each CR of the 64 bytes at p, and no other byte, is followed by a
  // line feed: the common case, told apart at the least cost.
  static bool dos_already(const char *p) {
    const __m128i crs = _mm_set1_epi8(cr);
    const __m128i lfs = _mm_set1_epi8(lf);
    auto odd = [&](int i) {
      return _mm_xor_si128(_mm_cmpeq_epi8(at(p, i), crs), _mm_cmpeq_epi8(at(p + 1, i), lfs));
    };
    return _mm_movemask_epi8(
               _mm_or_si128(_mm_or_si128(odd(0), odd(1)), _mm_or_si128(odd(2), odd(3)))) == 0;
  }
};

// Where the search next stops in text at or after from; text.size() if
// nowhere.
template <class Wide> std::size_t next_stop_wide(std::span<const char> text, std::size_t from) {
  // Most of a list holds no stop: it is passed over 128 bytes at a time.
  while (from + 128 <= text.size() && Wide::none(text.data() + from))
    from += 128;
  for (; from + 64 <= text.size(); from += 64) {
    std::uint64_t stops = Wide::stops(text.data() + from);
    if (stops != 0)
      return from + static_cast<std::size_t>(std::countr_zero(stops));
  }
  for (; from < text.size(); ++from)
    if (stop(text[from]))
      return from;
  return from;
}

#endif

#if defined(LIST_RULES_AVX2)

struct Avx2 {
  __attribute__((target("avx2"))) static std::uint64_t equal(const char *p, char c, char bit) {
    const __m256i want = _mm256_set1_epi8(c);
    const __m256i bits = _mm256_set1_epi8(bit);
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p) + 1);
    auto is_low = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(low, bits), want)));
    auto is_high = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(high, bits), want)));
    return is_low | std::uint64_t{is_high} << 32;
  }
  // As Sse2::is_stop, for the 32 bytes at p.
  __attribute__((target("avx2"))) static __m256i is_stop(const char *p) {
    const __m256i letter = _mm256_set1_epi8(static_cast<char>(search_word[0] | case_bit));
    const __m256i bit = _mm256_set1_epi8(case_bit);
    const __m256i z = _mm256_set1_epi8(ctrl_z);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, bit), letter),
                           _mm256_cmpeq_epi8(v, z));
  }
  __attribute__((target("avx2"))) static std::uint64_t stops(const char *p) {
    const __m256i in_low = is_stop(p);
    const __m256i in_high = is_stop(p + 32);
    const __m256i any = _mm256_or_si256(in_low, in_high);
    if (_mm256_testz_si256(any, any) != 0)
      return 0;
    return static_cast<unsigned>(_mm256_movemask_epi8(in_low)) |
           std::uint64_t{static_cast<unsigned>(_mm256_movemask_epi8(in_high))} << 32;
  }
  // As Sse2::none.
  __attribute__((target("avx2"))) static bool none(const char *p) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(is_stop(p), is_stop(p + 32)),
                                        _mm256_or_si256(is_stop(p + 64), is_stop(p + 96)));
    return _mm256_testz_si256(any, any) != 0;
  }
  __attribute__((target("avx2"))) static Marks marks(const char *p) {
    return {equal(p, cr, 0), equal(p + 1, lf, 0)};
  }
  __attribute__((target("avx2"))) static bool dos_already(const char *p) {
    const __m256i crs = _mm256_set1_epi8(cr);
    const __m256i lfs = _mm256_set1_epi8(lf);
    const auto *at = reinterpret_cast<const __m256i *>(p);
    const auto *after = reinterpret_cast<const __m256i *>(p + 1);
    const __m256i low = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), crs),
                                         _mm256_cmpeq_epi8(_mm256_loadu_si256(after), lfs));
    const __m256i high = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), crs),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(after + 1), lfs));
    const __m256i odd = _mm256_or_si256(low, high);
    return _mm256_testz_si256(odd, odd) != 0;
  }
};

__attribute__((target("avx2"), flatten)) std::size_t next_stop_avx2(std::span<const char> text,
                                                                    std::size_t from) {
  return next_stop_wide<Avx2>(text, from);
}

#endif

// Where the letters that start the word were found last, 'Q' and 'q', when
// memchr looks for them one at a time in text cut at its end.
struct Starts {
  std::size_t upper = 0;
  std::size_t lower = 0;
};

std::size_t next_stop(Scan scan, Starts &starts, std::span<const char> text, std::size_t from) {
  switch (scan) {
#if defined(LIST_RULES_AVX2)
  case Scan::avx2:
    return next_stop_avx2(text, from);
#endif
#if defined(LIST_RULES_SSE2)
  case Scan::sse2:
    return next_stop_wide<Sse2>(text, from);
#endif
  default:
    if (starts.upper < from)
      starts.upper = next_byte(text, from, search_word[0]);
    if (starts.lower < from)
      starts.lower = next_byte(text, from, static_cast<char>(search_word[0] | case_bit));
    return std::min(starts.upper, starts.lower);
  }
}

} // namespace

// No letter of the search word starts it again, so after a mismatch the only
// partial match left is the mismatched byte itself when it is the first letter.
static_assert(search_word.find(search_word[0], 1) == std::string_view::npos);

bool search_block(Search &search, TextEnd &end, std::span<const char> block) {
  if (search.matched == search_word.size())
    return true;
  // The wide scans find the end of the text in the same pass as the letters;
  // memchr looks for each byte apart, the end first.
  const Scan scan = scan_in_use();
  std::span<const char> text = end.reached ? std::span<const char>() : block;
  Starts starts;
  if (scan == Scan::bytes) {
    text = take_text(end, block);
    starts = {next_byte(text, 0, search_word[0]),
              next_byte(text, 0, static_cast<char>(search_word[0] | case_bit))};
  }
  const char first = search_word[0];
  for (std::size_t i = 0; i < text.size();) {
    // Between matches, skip to the next letter that can start one.
    if (search.matched == 0) {
      i = next_stop(scan, starts, text, i);
      if (i == text.size())
        break;
    }
    char c = text[i++];
    if (c == ctrl_z) {
      end.reached = true;
      return false;
    }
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

// Text is written the DOS way by copying it as it is but at two kinds of
// byte, the fixes: a line feed with no CR before it gets one, and a CR with no
// line feed after it is left out. Lists are mostly DOS text already, with
// long runs between fixes.
namespace {

constexpr char cr_byte[1] = {cr};

// Where the next fix stands in text at or after from; text.size() if none.
std::size_t next_fix(std::span<const char> text, std::size_t from) {
  for (; from < text.size(); ++from) {
    char c = text[from];
    if (c == lf && (from == 0 || text[from - 1] != cr))
      return from;
    if (c == cr && (from + 1 == text.size() || text[from + 1] != lf))
      return from;
  }
  return from;
}

// to_dos from the fix at `from` to the end, finding the fixes a byte at a
// time; n bytes are in out already. Returns the number of bytes in out.
std::size_t to_dos_bytes(std::span<const char> text, std::size_t from, char *out, std::size_t n) {
  while (from < text.size()) {
    std::size_t fix = next_fix(text, from);
    std::memcpy(out + n, text.data() + from, fix - from);
    n += fix - from;
    if (fix == text.size())
      break;
    if (text[fix] == lf) {
      out[n++] = cr;
      out[n++] = lf;
    }
    from = fix + 1;
  }
  return n;
}

// Adds to pieces, which holds count, the run of text from `run` up to the
// fix at `fix` (text.size() for the end), and the CR that the fix needs, if
// any; run is then where the next run starts. False when there is no room.
bool add_pieces(std::span<const char> text, std::size_t &run, std::size_t fix,
                std::span<std::span<const char>> pieces, std::size_t &count) {
  if (fix > run) {
    if (count == pieces.size())
      return false;
    pieces[count++] = text.subspan(run, fix - run);
  }
  run = fix + 1;
  if (fix < text.size() && text[fix] == lf) {
    if (count == pieces.size())
      return false;
    pieces[count++] = cr_byte;
    run = fix;
  }
  return true;
}

// dos_pieces from `at`, where the run from `run` goes on, finding the fixes a
// byte at a time; count pieces are there already.
std::size_t dos_pieces_bytes(std::span<const char> text, std::size_t at, std::size_t run,
                             std::span<std::span<const char>> pieces, std::size_t count) {
  for (std::size_t fix = next_fix(text, at);; fix = next_fix(text, fix + 1)) {
    if (!add_pieces(text, run, fix, pieces, count))
      return pieces.size() + 1;
    if (fix == text.size())
      return count;
  }
}

#if defined(LIST_RULES_SSE2)

// The fixes among the 64 bytes of text at `at`, which 65 bytes follow, as a
// bit mask. Text is DOS text already where each CR is followed by a line feed
// and each line feed preceded by a CR, that is, where bits i of the marks are
// equal. A line feed that the last bit finds bare is the next 64's first fix:
// carry holds it.
template <class Wide>
std::uint64_t fixes(std::span<const char> text, std::size_t at, std::uint64_t &carry) {
  if (carry == 0 && Wide::dos_already(text.data() + at))
    return 0;
  const Marks m = Wide::marks(text.data() + at);
  const std::uint64_t lone_crs = m.crs & ~m.lfs_after;
  const std::uint64_t bare_lfs_before = m.lfs_after & ~m.crs;
  const std::uint64_t fix = lone_crs | bare_lfs_before << 1 | carry;
  carry = bare_lfs_before >> 63;
  return fix;
}

template <class Wide> std::size_t to_dos_wide(std::span<const char> text, char *out) {
  std::size_t n = 0;
  std::size_t at = 0;
  // A copy of 64 bytes from anywhere in these 64 stays inside the text; out,
  // twice as long as the text, takes it. The bytes that a copy writes past a
  // fix are written over by the next.
  std::uint64_t carry = !text.empty() && text[0] == lf;
  for (; at + 128 <= text.size(); at += 64) {
    std::uint64_t fix = fixes<Wide>(text, at, carry);
    std::size_t from = 0;
    for (; fix != 0; fix &= fix - 1) {
      auto i = static_cast<std::size_t>(std::countr_zero(fix));
      std::memcpy(out + n, text.data() + at + from, 64);
      n += i - from;
      out[n] = cr;
      out[n + 1] = lf;
      n += text[at + i] == lf ? std::size_t{2} : std::size_t{0};
      from = i + 1;
    }
    std::memcpy(out + n, text.data() + at + from, 64);
    n += 64 - from;
  }
  return to_dos_bytes(text, at, out, n);
}

#if defined(LIST_RULES_AVX2)
__attribute__((target("avx2"), flatten)) std::size_t to_dos_avx2(std::span<const char> text,
                                                                 char *out) {
  return to_dos_wide<Avx2>(text, out);
}
#endif

template <class Wide>
std::size_t dos_pieces_wide(std::span<const char> text, std::span<std::span<const char>> pieces) {
  std::size_t count = 0;
  std::size_t run = 0;
  std::size_t at = 0;
  std::uint64_t carry = !text.empty() && text[0] == lf;
  for (; at + 65 <= text.size(); at += 64)
    for (std::uint64_t fix = fixes<Wide>(text, at, carry); fix != 0; fix &= fix - 1)
      if (!add_pieces(text, run, at + static_cast<std::size_t>(std::countr_zero(fix)), pieces,
                      count))
        return pieces.size() + 1;
  return dos_pieces_bytes(text, at, run, pieces, count);
}

#if defined(LIST_RULES_AVX2)
__attribute__((target("avx2"), flatten)) std::size_t
dos_pieces_avx2(std::span<const char> text, std::span<std::span<const char>> pieces) {
  return dos_pieces_wide<Avx2>(text, pieces);
}
#endif

#endif

} // namespace

std::size_t to_dos(std::span<const char> text, std::span<char> out) {
  switch (scan_in_use()) {
#if defined(LIST_RULES_AVX2)
  case Scan::avx2:
    return to_dos_avx2(text, out.data());
#endif
#if defined(LIST_RULES_SSE2)
  case Scan::sse2:
    return to_dos_wide<Sse2>(text, out.data());
#endif
  default:
    return to_dos_bytes(text, 0, out.data(), 0);
  }
}

std::size_t dos_pieces(std::span<const char> text, std::span<std::span<const char>> pieces) {
  switch (scan_in_use()) {
#if defined(LIST_RULES_AVX2)
  case Scan::avx2:
    return dos_pieces_avx2(text, pieces);
#endif
#if defined(LIST_RULES_SSE2)
  case Scan::sse2:
    return dos_pieces_wide<Sse2>(text, pieces);
#endif
  default:
    return dos_pieces_bytes(text, 0, 0, pieces, 0);
  }
}

} // namespace list_rules
