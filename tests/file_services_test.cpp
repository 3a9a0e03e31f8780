// file_services_test.cpp - how the list is looked up in a directory.
#include "file_services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct FindCase {
  std::vector<std::string> files;
  files::Lookup lookup;
  std::string name;
};

TEST(FindFile, PrefersTheExactNameThenTheLeastNameIgnoringCase) {
  const FindCase cases[] = {
      {{}, files::Lookup::absent, "execauto.yqb"},
      {{"execauto.yqbx", "xexecauto.yqb", "execauto.yq"}, files::Lookup::absent, "execauto.yqb"},
      {{"execauto.yqb", "EXECAUTO.YQB"}, files::Lookup::found, "execauto.yqb"},
      {{"EXECAUTO.YQB"}, files::Lookup::found, "EXECAUTO.YQB"},
      {{"Execauto.Yqb", "eXECAUTO.YQB", "EXECAUTO.YQB"}, files::Lookup::found, "EXECAUTO.YQB"},
  };
  for (const FindCase &c : cases) {
    char pattern[] = "/tmp/find-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path dir = pattern;
    for (const std::string &f : c.files)
      std::ofstream(dir / f) << "x";
    int fd = open(pattern, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char found[16];
    EXPECT_EQ(files::find_file(fd, "execauto.yqb", found), c.lookup);
    EXPECT_EQ(std::string(found), c.name);
    close(fd);
    std::filesystem::remove_all(dir);
  }
}

// A list changed just before the run looks at it may be edited again within
// the same step of the clock that stamps file times, which its times would
// not show: then they are unsure. A list changed well before is told apart
// by its times, where they are finer than seconds.
TEST(OpenList, TimesAreUnsureForAChangeTooRecent) {
  char pattern[] = "/tmp/open-list-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  int fd = open(pattern, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  bool replaceable = false;
  files::Version version;
  auto look = [&] {
    int list = files::open_list(fd, "list", replaceable, version);
    ASSERT_GE(list, 0);
    close(list);
  };
  // The look must come within two steps of the clock after the edit, which a
  // loaded machine, or an emulated processor, may miss once: it is tried again.
  bool unsure = false;
  for (int i = 0; i < 20 && !unsure; ++i) {
    std::ofstream(dir / "list") << "EDIT\r\n";
    look();
    unsure = version.times_unsure;
  }
  EXPECT_TRUE(unsure);
  if (version.changed_fraction != 0 || version.written_fraction != 0) {
    usleep(200'000);
    look();
    EXPECT_FALSE(version.times_unsure);
  }
  close(fd);
  std::filesystem::remove_all(dir);
}

} // namespace
