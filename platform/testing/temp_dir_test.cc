// Tests of the temporary directory of the tests.
#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the life of the object and puts the old value back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Under TMPDIR, a fresh private directory each time; at the end it is gone
// with everything in it, closed directories too, while what a symbolic link
// inside points at is left as it was.
TEST(TempDirTest, FreshUnderTmpdirAndRemovedWithoutFollowingLinks) {
  TempDir base("lumo_tempdir_base");
  const std::string outside = base.Path("outside");
  fs::create_directory(outside);
  std::ofstream(outside + "/kept") << "x";
  chmod(outside.c_str(), 0500);

  std::string first;
  {
    ScopedTmpdir tmpdir(base.path());
    TempDir dir("lumo_x");
    TempDir other("lumo_x");
    first = dir.path();
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(base.path()));
    EXPECT_EQ(fs::path(first).filename().string().rfind("lumo_x_", 0), 0u) << first;
    EXPECT_NE(other.path(), first);
    EXPECT_TRUE(fs::is_empty(first));
    EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
    EXPECT_EQ(dir.Path("a/b"), first + "/a/b");

    fs::create_directories(dir.Path("closed/inner"));
    std::ofstream(dir.Path("closed/inner/file")) << "data";
    fs::create_directory_symlink(outside, dir.Path("link"));
    chmod(dir.Path("closed/inner").c_str(), 0);
    chmod(dir.Path("closed").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(outside + "/kept"));
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  chmod(outside.c_str(), 0700);
}

TEST(TempDirTest, WithoutTmpdirUnderTmp) {
  ScopedTmpdir tmpdir("");
  TempDir dir;
  EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path("/tmp"));
  EXPECT_EQ(fs::path(dir.path()).filename().string().rfind("lumo_test_", 0), 0u) << dir.path();
}

}  // namespace
}  // namespace lumo
