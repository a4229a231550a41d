// Tests of the per-object steps' local paths.
#include "library/transfer/object_transfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// A directory the run knows spares its levels, never the key's own name: each
// key gives the same answer when its directory is new to the run and when the
// run has met it, so a bucket download or sync tells every key the same.
TEST(MakeDirsOfKeyTest, AKnownDirectoryGivesTheSameAnswers) {
  TempDir temp("lumo_known_dirs");
  const std::string& root = temp.path();
  fs::create_directories(root + "/d/sub");
  std::ofstream(root + "/d/file") << "x";
  fs::create_symlink("/tmp", root + "/d/link");
  struct Case {
    const char* rel;
    bool last_is_file;
    int want_errno;  // 0: success
    bool absent;
  } cases[] = {
      {"d/new", true, 0, true},         {"d/file", true, 0, false},
      {"d/sub", true, EISDIR, false},   {"d/link", true, ELOOP, false},
      {"e/f/new", true, 0, true},       {"d/sub", false, 0, false},
      {"d/link/x", true, ELOOP, false}, {"d/file/x", true, ENOTDIR, false},
  };
  KnownDirs known;
  std::string first_texts[std::size(cases)];
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string label = std::string(c.rel) + (pass == 0 ? ", directory new" : ", known");
      bool absent = !c.absent;
      Error err = MakeDirsOfKey(known, root, c.rel, c.last_is_file, &absent);
      EXPECT_EQ(err.sys_errno(), c.want_errno) << label << ": " << err.message();
      EXPECT_EQ(absent, c.absent) << label;
      if (pass == 0) {
        first_texts[i] = err.message();
        if (err) {
          EXPECT_NE(err.message().find(root + "/d/"), std::string::npos) << label;
        }
      } else {
        EXPECT_EQ(err.message(), first_texts[i]) << label;
      }
    }
  }
  EXPECT_TRUE(known.Has("d"));
  EXPECT_TRUE(known.Has("e/f"));
  EXPECT_FALSE(known.Has("d/link")) << "a refused directory is never known";
  EXPECT_FALSE(known.Has("d/file"));
  EXPECT_TRUE(fs::is_directory(root + "/e/f"));
  EXPECT_FALSE(fs::exists(root + "/d/new"));
}

}  // namespace
}  // namespace lumo
