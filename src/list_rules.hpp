// list_rules.hpp - the auto-run list: its names, the entry, and the DOS text
// rules under which it is searched and copied.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace list_rules {

inline constexpr const char *list_name = "execauto.yqb";
inline constexpr const char *work_name = "$temp$.$$$";
// What a replacement of the DOS program under way keeps beside the list: the
// empty marker that says the work file holds the whole new list and the list
// may be part way through being written over, and the old list moved aside
// by earlier versions. A reset of DOS may leave either, on a disk that other
// systems then read.
inline constexpr const char *marker_name = "$temp$.new";
inline constexpr const char *backup_name = "$temp$.old";
inline constexpr std::string_view search_word = "QUORVANT";

// The entry put at the top of the list, each line with its line feed.
inline constexpr std::array<std::string_view, 5> entry_lines = {
    "QUORVANT\n", "NON\n", "1\n", "\n", "\n",
};
// The entry as every new list starts with it: in DOS text.
inline constexpr std::string_view entry_dos = "QUORVANT\r\nNON\r\n1\r\n\r\n\r\n";

inline constexpr char ctrl_z = 26;

// Where the text of a file ends: at its first Ctrl-Z.
struct TextEnd {
  bool reached = false;
};

// The part of the next block of a file that is text: the block up to its
// first Ctrl-Z. Once the end is reached, no later block holds any text.
// (The search finds the end itself, as it goes.)
std::span<const char> take_text(TextEnd &end, std::span<const char> block);

// A search for the search word through text read block by block. CR bytes
// are not part of the text, and the letters a to z match their capitals.
struct Search {
  std::size_t matched = 0; // letters of the word matched so far
};

// Goes on with the search through the next block of a file, up to the end of
// its text; true once the word is found.
bool search_block(Search &search, TextEnd &end, std::span<const char> block);

// Writes text the DOS way into out, which holds at least twice as many bytes
// as text: CR bytes are dropped and each line feed becomes CR LF. Returns the
// number of bytes written.
std::size_t to_dos(std::span<const char> text, std::span<char> out);

// The pieces that write text the DOS way from where it lies, without a copy:
// the runs of text that are DOS text already, and a CR of its own before each
// line feed that has none (a CR that no line feed follows is left out). Puts
// them into pieces and returns how many there are. Text that needs more
// pieces than that gets pieces.size() + 1: it is better written by to_dos.
std::size_t dos_pieces(std::span<const char> text, std::span<std::span<const char>> pieces);

// How the rules go through text: a byte at a time, or 16 or 32 bytes at a
// time with the processor's SSE2 or AVX2 instructions. All give the same
// results.
enum class Scan { bytes, sse2, avx2 };

// The widest scan that this processor runs, which the rules use unless told
// otherwise.
Scan widest_scan();

// Makes the rules go through text by the given scan from now on, so that the
// tests can hold each against the others. False, and nothing changed, when
// the processor cannot run it.
bool use_scan(Scan scan);

} // namespace list_rules
