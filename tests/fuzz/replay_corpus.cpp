// replay_corpus.cpp - the fuzz target's entry as a plain program, for builds
// without libFuzzer: feeds it each file in the given folders once, saying
// which, and fails when there is none or a folder cannot be read.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv) {
  int fed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    for (std::filesystem::directory_iterator file(argv[i], error), end; !error && file != end;
         file.increment(error)) {
      auto size = file->file_size(error);
      if (error)
        break;
      std::string bytes(size, '\0');
      std::ifstream in(file->path(), std::ios::binary);
      if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        std::fprintf(stderr, "cannot read %s\n", file->path().c_str());
        return 1;
      }
      std::printf("%s\n", file->path().c_str());
      std::fflush(stdout); // named before the entry can abort
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
      ++fed;
    }
    if (error) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
  }
  if (fed == 0)
    std::fprintf(stderr, "no corpus files\n");
  return fed == 0 ? 1 : 0;
}
