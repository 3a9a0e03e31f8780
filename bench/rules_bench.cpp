// rules_bench.cpp - the search and the copy rules alone, over a list held in
// memory and taken in the blocks that the program reads.
#include "list_rules.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t list_size = 64 << 20;
constexpr std::size_t block_size = 64 << 10;

// A list of five-line entries for other programs, with the given line end.
std::string make_list(const char *line_end) {
  std::string list;
  char line[96];
  for (unsigned i = 0; list.size() < list_size; ++i) {
    (void)std::snprintf(line, sizeof line, R"(C:\PROGRAMS\TOOL%06u\BIN\PROGRAM.EXE%sNON%s1%s%s%s)",
                        i, line_end, line_end, line_end, line_end, line_end);
    list += line;
  }
  list.resize(list_size);
  return list;
}

void search(benchmark::State &state) {
  const std::string list = make_list("\r\n");
  while (state.KeepRunning()) {
    list_rules::Search s;
    bool found = false;
    for (std::size_t at = 0; at < list.size(); at += block_size)
      found |= list_rules::search_text(s, {list.data() + at, block_size});
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

void copy(benchmark::State &state, const char *line_end) {
  const std::string list = make_list(line_end);
  std::vector<char> out(2 * block_size);
  while (state.KeepRunning()) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < list.size(); at += block_size)
      written += list_rules::to_dos({list.data() + at, block_size}, out);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

BENCHMARK(search)->Name("search/crlf-list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy, crlf, "\r\n")->Name("copy/crlf-list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy, lf, "\n")->Name("copy/lf-list")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
