// rules_bench.cpp - the search and the copy rules alone, over a list held in
// memory and taken in the blocks that the program reads, by each scan that the
// processor runs: the search, the copy by to_dos, and the cutting into pieces
// that the run writes from where they lie.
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

// The lists, made once for all the benchmarks.
const std::string &crlf_list() {
  static const std::string list = make_list("\r\n");
  return list;
}
const std::string &lf_list() {
  static const std::string list = make_list("\n");
  return list;
}

void search(benchmark::State &state, list_rules::Scan scan) {
  const std::string &list = crlf_list();
  (void)list_rules::use_scan(scan); // registered only where it runs
  while (state.KeepRunning()) {
    list_rules::Search s;
    list_rules::TextEnd end;
    bool found = false;
    for (std::size_t at = 0; at < list.size(); at += block_size)
      found |= list_rules::search_block(s, end, {list.data() + at, block_size});
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

void copy(benchmark::State &state, list_rules::Scan scan, bool crlf) {
  const std::string &list = crlf ? crlf_list() : lf_list();
  std::vector<char> out(2 * block_size);
  (void)list_rules::use_scan(scan);
  while (state.KeepRunning()) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < list.size(); at += block_size)
      written += list_rules::to_dos({list.data() + at, block_size}, out);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

// As many pieces as the program lets a block be cut into.
void pieces(benchmark::State &state, list_rules::Scan scan) {
  const std::string &list = crlf_list();
  std::vector<std::span<const char>> out(64);
  (void)list_rules::use_scan(scan);
  while (state.KeepRunning()) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < list.size(); at += block_size)
      count += list_rules::dos_pieces({list.data() + at, block_size}, out);
    benchmark::DoNotOptimize(count);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

} // namespace

int main(int argc, char **argv) {
  struct Named {
    list_rules::Scan scan;
    const char *name;
  };
  const list_rules::Scan widest = list_rules::widest_scan();
  for (Named s : {Named{list_rules::Scan::avx2, "avx2"}, Named{list_rules::Scan::sse2, "sse2"},
                  Named{list_rules::Scan::bytes, "bytes"}}) {
    if (static_cast<int>(s.scan) > static_cast<int>(widest))
      continue;
    auto name = [&](const char *what) { return std::string(what) + "/" + s.name; };
    benchmark::RegisterBenchmark(name("search/crlf-list").c_str(), search, s.scan)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("copy/crlf-list").c_str(), copy, s.scan, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("copy/lf-list").c_str(), copy, s.scan, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("pieces/crlf-list").c_str(), pieces, s.scan)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
