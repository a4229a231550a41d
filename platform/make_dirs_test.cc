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
  } cases[] = {
      {"a/b/c", false, 0, "a/b/c"},   {"dir/new/file.txt", true, 0, "dir/new"},
      {"dir", false, 0, "dir"},       {"file", true, 0, ""},
      {"fresh", true, 0, ""},         {"out/x/y", false, ELOOP, ""},
      {"out/y", true, ELOOP, ""},     {"dir/inner/z", true, ELOOP, ""},
      {"leaf-link", true, ELOOP, ""}, {"file/below", true, ENOTDIR, ""},
      {"dir", true, EISDIR, ""},      {"d2/" + long_name + "/f", true, ENAMETOOLONG, ""},
  };
  for (const auto& c : cases) {
    Error err = MakeDirsBelow(root_, c.rel, c.last_is_file, 0755);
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
