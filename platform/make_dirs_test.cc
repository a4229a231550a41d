// Tests of making directories below a root without following links.
#include "platform/make_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// root/{file, dir/, out -> ../outside/, dir/inner -> ../../outside/}, beside outside/.
class MakeDirsBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_.path();
    root_ = tmp_ + "/root";
    fs::create_directories(root_ + "/dir");
    fs::create_directories(tmp_ + "/outside");
    std::ofstream(root_ + "/file") << "x";
    fs::create_symlink("../outside/", root_ + "/out");
    fs::create_symlink("../../outside/", root_ + "/dir/inner");
    fs::create_symlink("../outside/victim", root_ + "/leaf-link");
  }

  TempDir temp_{"lumo_mkdirs"};
  std::string tmp_, root_;
};

TEST_F(MakeDirsBelowTest, Table) {
  const std::string long_name(300, 'n');
  struct Case {
    std::string rel;
    bool last_is_file;
    int want_errno;    // 0: success
    std::string made;  // a directory that must exist afterwards ("" for none)
    bool absent;       // what file_absent tells: the file's place was found empty
  } cases[] = {
      {"a/b/c", false, 0, "a/b/c", false},
      {"dir/new/file.txt", true, 0, "dir/new", true},
      {"dir", false, 0, "dir", false},
      {"file", true, 0, "", false},
      {"fresh", true, 0, "", true},
      {"out/x/y", false, ELOOP, "", false},
      {"out/y", true, ELOOP, "", false},
      {"dir/inner/z", true, ELOOP, "", false},
      {"leaf-link", true, ELOOP, "", false},
      {"file/below", true, ENOTDIR, "", false},
      {"dir", true, EISDIR, "", false},
      {"d2/" + long_name + "/f", true, ENAMETOOLONG, "", false},
  };
  for (const auto& c : cases) {
    bool absent = !c.absent;
    Error err = MakeDirsBelow(root_, c.rel, c.last_is_file, 0755, &absent);
    EXPECT_EQ(absent, c.absent) << c.rel;
    EXPECT_EQ(err.sys_errno(), c.want_errno) << c.rel << ": " << err.message();
    EXPECT_EQ(err.ok(), c.want_errno == 0) << c.rel;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(root_ + "/" + c.made)) << c.rel;
    }
  }
  // Nothing was made through a link, and a file to be written is never made.
  EXPECT_TRUE(fs::is_empty(tmp_ + "/outside"));
  EXPECT_FALSE(fs::exists(root_ + "/fresh"));
  EXPECT_FALSE(fs::exists(root_ + "/dir/new/file.txt"));
}

}  // namespace
}  // namespace lumo
