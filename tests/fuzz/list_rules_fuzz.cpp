// list_rules_fuzz.cpp - libFuzzer target: the block-wise text rules give the
// same search result and copy as the whole-buffer forms, however the file is
// cut into blocks. The first input byte sets the largest block size.
#include "reference_rules.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t largest = 1 + data[0];
  std::string_view file(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::uint32_t state = data[0];
  auto result = reference::by_blocks(file, [&] {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % largest;
  });
  if (result.mentions_word != reference::mentions_word(file) ||
      result.copy != reference::copy(file))
    std::abort();
  return 0;
}
