// list_rules_fuzz.cpp - libFuzzer target: the block-wise text rules give the
// same search result and copy as the whole-buffer forms, however the file is
// cut into blocks, by every scan that the processor runs, and whether a block
// is copied by to_dos or written in pieces. The first input byte sets the
// largest block size and the most pieces a block may be cut into.
#include "reference_rules.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  // Blocks of up to 2 KiB reach the wide scans' loops, which go 64 bytes at a time.
  std::size_t largest = 1 + std::size_t{data[0]} * 8;
  std::size_t most_pieces = 1 + data[0] % 32;
  std::string_view file(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool mentions_word = reference::mentions_word(file);
  const std::string copy = reference::copy(file);
  for (list_rules::Scan scan : reference::scans) {
    if (!list_rules::use_scan(scan))
      continue;
    std::uint32_t state = data[0];
    auto result = reference::by_blocks(
        file,
        [&] {
          state = state * 1103515245u + 12345u;
          return 1 + (state >> 16) % largest;
        },
        most_pieces);
    if (result.mentions_word != mentions_word || result.copy != copy || result.pieces != copy)
      std::abort();
  }
  return 0;
}
