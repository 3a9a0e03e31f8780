// list_rules_test.cpp - the text rules of the auto-run list, without files.
#include "list_rules.hpp"
#include "reference_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

std::span<const char> bytes(const std::string &s) { return {s.data(), s.size()}; }

std::string dos(const std::string &text) { return reference::to_dos(bytes(text)); }

// Runs the search over text cut into blocks at the given offsets.
bool search_in_blocks(const std::string &text, const std::vector<std::size_t> &cuts) {
  list_rules::Search search;
  list_rules::TextEnd end;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (list_rules::search_block(search, end, bytes(text).subspan(from, cut - from)))
      return true;
    from = cut;
  }
  return list_rules::search_block(search, end, bytes(text).subspan(from));
}

TEST(TakeText, EndsAtTheFirstCtrlZForGood) {
  list_rules::TextEnd end;
  const std::string first = "ab\ncd";
  const std::string second = "ef\x1agh\x1aij";
  const std::string third = "kl";
  EXPECT_EQ(std::string(list_rules::take_text(end, bytes(first)).data(), 5), first);
  EXPECT_FALSE(end.reached);
  auto text = list_rules::take_text(end, bytes(second));
  EXPECT_EQ(std::string(text.data(), text.size()), "ef");
  EXPECT_TRUE(end.reached);
  EXPECT_TRUE(list_rules::take_text(end, bytes(third)).empty());
}

TEST(Search, FindsTheWordWhateverItsCaseAndWhereverItStands) {
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"QUORVANT\r\n", true},
      {"quorvant\r\n", true},
      {"QuOrVaNt", true},
      {"C:\\TOOLS\\QUORVANT.EXE\r\n", true},
      {"QUORVANTS", true},
      {"xQQUORVANT", true},
      {"QUORQUORVANT", true},
      {"QUOR\rVANT", true},
      {"\0QUORVANT"s, true},
      {"first\r\nsecond\r\nthird quorvant\r\n", true},
      {"QUORVAN\r\n", false},
      {"QUORVNT", false},
      {"QUOR\nVANT", false},
      {"QUOR\0VANT"s, false},
      {"QUOR VANT", false},
      {"\xF1UORVANT", false}, // only a to z have capitals
      {"", false},
      {"QUORVANT\x1a", true},
      {"QUOR\x1aVANT", false}, // the text ends at its first Ctrl-Z
      {"\x1aQUORVANT", false},
  };
  for (list_rules::Scan scan : reference::scans) {
    if (!list_rules::use_scan(scan))
      continue;
    for (const Case &c : cases) {
      EXPECT_EQ(search_in_blocks(c.text, {}), c.found) << c.text;
      // Cutting the text into two blocks anywhere changes nothing.
      for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
        EXPECT_EQ(search_in_blocks(c.text, {cut}), c.found) << c.text << " cut at " << cut;
    }
  }
  (void)list_rules::use_scan(list_rules::widest_scan()); // always possible
}

TEST(Search, FindsTheWordBeyondAnyLineLength) {
  for (std::size_t column : {1u, 72u, 73u, 79u, 80u, 152u, 158u, 70000u}) {
    std::string line = std::string(column - 1, 'x') + "quorvant" + std::string(50, 'y') + "\r\n";
    EXPECT_TRUE(search_in_blocks(line, {})) << column;
  }
}

// The word, and the end of the text before it, at each place of the windows
// that the wide scans take, among bytes that differ from the letters and
// from Ctrl-Z by one bit, whole and cut into two blocks just before it, by
// every scan.
TEST(Search, FindsTheWordAndTheEndAtEveryPlaceOfTheScans) {
  const std::string near = "P\x11\xd1\xf1:\x1b\x9a\x18"; // Q, q and Ctrl-Z with one bit flipped
  std::string background(300, ' ');
  for (std::size_t i = 0; i < background.size(); ++i)
    background[i] = near[i % near.size()];
  for (list_rules::Scan scan : reference::scans) {
    if (!list_rules::use_scan(scan))
      continue;
    for (std::size_t at = 0; at + 8 <= background.size(); ++at) {
      std::string word = background;
      word.replace(at, 8, at % 2 ? "QUORVANT" : "quorvant");
      std::string ended = background;
      ended[at] = list_rules::ctrl_z;
      ended.replace(ended.size() - 8, 8, "QUORVANT");
      for (const std::vector<std::size_t> &cuts : {std::vector<std::size_t>{}, {at}}) {
        EXPECT_TRUE(search_in_blocks(word, cuts)) << "the word at " << at;
        EXPECT_TRUE(at + 8 >= ended.size() - 8 || !search_in_blocks(ended, cuts))
            << "Ctrl-Z at " << at;
      }
    }
  }
  (void)list_rules::use_scan(list_rules::widest_scan()); // always possible
}

TEST(ToDos, WritesLineFeedsAsCrLfAndDropsCr) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\r\nb"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb", "ab"},
      {"\r\r\n\n", "\r\n\r\n"},
      {"no line end", "no line end"},
      {"\0x\x80\xff\x1a\n"s, "\0x\x80\xff\x1a\r\n"s},
      // Bytes one bit away from CR and line feed are text like any other.
      {"\f\n\v\r\x8d\n\r\x8a\x0e\x0b", "\f\r\n\v\x8d\r\n\x8a\x0e\x0b"},
      {"\r\f\r\v\n\f\r\n", "\f\v\r\n\f\r\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dos(c.text), c.written) << c.text;
}

TEST(Entry, IsTheFiveLinesInTwentyTwoBytes) {
  std::string entry;
  for (std::string_view line : list_rules::entry_lines)
    entry += line;
  EXPECT_EQ(dos(entry), "QUORVANT\r\nNON\r\n1\r\n\r\n\r\n");
  EXPECT_EQ(dos(entry).size(), 22u);
  EXPECT_EQ(dos(entry), list_rules::entry_dos);
  EXPECT_EQ(list_rules::entry_lines[0], std::string(list_rules::search_word) + "\n");
}

// The pieces of text are its DOS runs, a CR before each bare line feed, and
// nothing for a lone CR; text that needs more pieces than there is room for
// gets one more than the room.
TEST(DosPieces, CutTextAtTheBytesToMend) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a\r\nb\r\n"}},
      {"a\nb", {"a", "\r", "\nb"}},
      {"\n\n", {"\r", "\n", "\r", "\n"}},
      {"a\rb\r", {"a", "b"}},
      {"\r\r\n", {"\r\n"}},
      {"\f\n\x8d\r\n", {"\f", "\r", "\n\x8d\r\n"}},
      {"\r\v\r\x8a\f", {"\v", "\x8a\f"}},
  };
  for (const Case &c : cases) {
    std::vector<std::span<const char>> pieces(c.pieces.size());
    ASSERT_EQ(list_rules::dos_pieces(bytes(c.text), pieces), c.pieces.size()) << c.text;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ(std::string(pieces[i].data(), pieces[i].size()), c.pieces[i]) << c.text;
    if (!c.pieces.empty()) {
      pieces.pop_back();
      EXPECT_EQ(list_rules::dos_pieces(bytes(c.text), pieces), c.pieces.size()) << c.text;
    }
  }
}

// Random files, read in random block sizes, give the same search result and
// the same copy as the whole-buffer rules, by every scan the processor runs:
// files of the bytes that matter in any order; files of long lines, whose
// line ends fall anywhere in the 64 bytes that the wide scans take at a time;
// and files of line ends and words, mostly DOS text with a lone CR or a bare
// line feed here and there, dense in line ends at every place of the scans.
TEST(Blocks, GiveTheSameResultsAsTheWholeFile) {
  const std::string alphabet = "QUORVANTquorvantx\r\n\x1a\0"s;
  const std::string line_ends[] = {"\r\n", "\n", "\r", "\r\r\n", "\n\r"};
  const std::string pieces[] = {"\r\n", "\r\n", "\r\n", "x", "QUORVAN", "\0a"s, "\r", "\n"};
  for (list_rules::Scan scan : reference::scans) {
    if (!list_rules::use_scan(scan))
      continue;
    std::mt19937 random(20261220); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases every run
    for (int round = 0; round < 3000; ++round) {
      std::string file;
      if (round % 3 == 0) {
        file.assign(random() % 400, ' ');
        for (char &c : file)
          c = alphabet[random() % alphabet.size()];
      } else if (round % 3 == 1) {
        for (std::size_t n = random() % 240; n > 0; --n)
          file += pieces[random() % std::size(pieces)];
      } else {
        while (file.size() < 600)
          file += std::string(random() % 150, 'x') + line_ends[random() % std::size(line_ends)];
        // Now and then the text ends somewhere, with more after it.
        if (round % 5 == 1)
          file.insert(random() % file.size(), 1, '\x1a');
      }
      // Make the word likely to stand somewhere, now and then across a CR.
      if (round % 3 == 0)
        file.insert(random() % (file.size() + 1), round % 2 ? "QUOR\rVANT" : "quorvant");

      const std::size_t largest = round % 4 == 0 ? 16 : 300;
      auto result = reference::by_blocks(file, [&] { return 1 + random() % largest; });
      ASSERT_EQ(result.mentions_word, reference::mentions_word(file))
          << testing::PrintToString(file);
      ASSERT_EQ(result.copy, reference::copy(file)) << testing::PrintToString(file);
      ASSERT_EQ(result.pieces, reference::copy(file)) << testing::PrintToString(file);
    }
  }
  (void)list_rules::use_scan(list_rules::widest_scan()); // always possible
}

// A lone CR, a bare line feed, a CR LF, a lone CR before a CR LF, and bytes
// one bit away from CR and line feed beside a line end, at each place of the
// first 192 bytes, which the wide loops of the copy and of the pieces scan
// (they take 64 bytes at a time, and look 64 and 1 bytes further), in plain
// text and in DOS text, read whole and cut into two blocks at the places that
// matter, by every scan: the copy and the pieces are those of the plain rules.
TEST(Blocks, LineEndsAtEveryPlaceOfTheScannedPieces) {
  const std::string line_ends[] = {"\r",   "\n",   "\r\n", "\r\r\n", "\f\n",
                                   "\r\f", "\v\n", "\r\v", "\x8d\n", "\r\x8a"};
  for (list_rules::Scan scan : reference::scans) {
    if (!list_rules::use_scan(scan))
      continue;
    for (const std::string &background : {std::string(192, 'x'), dos(std::string(96, '\n'))}) {
      for (const std::string &line_end : line_ends) {
        for (std::size_t at = 0; at + line_end.size() <= background.size(); ++at) {
          std::string file = background;
          file.replace(at, line_end.size(), line_end);
          for (std::size_t cut : {std::size_t{1}, at, at + 1, std::size_t{64}, std::size_t{65},
                                  std::size_t{128}, file.size()}) {
            std::size_t next = std::max<std::size_t>(cut, 1);
            auto result =
                reference::by_blocks(file, [&] { return std::exchange(next, file.size()); });
            ASSERT_EQ(result.copy, reference::copy(file))
                << testing::PrintToString(file) << " cut at " << cut;
            ASSERT_EQ(result.pieces, reference::copy(file))
                << testing::PrintToString(file) << " cut at " << cut;
          }
        }
      }
    }
  }
  (void)list_rules::use_scan(list_rules::widest_scan()); // always possible
}

} // namespace
