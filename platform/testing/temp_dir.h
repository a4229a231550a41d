// A fresh directory for a test, removed with everything in it at the end.
#ifndef LUMO_PLATFORM_TESTING_TEMP_DIR_H_
#define LUMO_PLATFORM_TESTING_TEMP_DIR_H_

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo {

// Makes $TMPDIR/<prefix>_XXXXXX (or under /tmp when TMPDIR is unset or empty)
// with mkdtemp, private to the caller, and removes it recursively when
// destroyed, directories a test closed (mode 0) included. A directory that
// cannot be made ends the test program at once: a test must never go on
// writing to a path of nothing.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lumo_test") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern.append("/").append(prefix).append("_XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "TempDir: cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    OpenForRemoval(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec)
      std::fprintf(stderr, "TempDir: cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel inside the directory.
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  // Gives the owner full rights on dir and every directory below it (not
  // following symbolic links), so that nothing a test closed stays behind.
  static void OpenForRemoval(const std::string& dir) {
    if (chmod(dir.c_str(), S_IRWXU) != 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) OpenForRemoval(entry.path().string());
    }
  }

  std::string path_;
};

}  // namespace lumo

#endif  // LUMO_PLATFORM_TESTING_TEMP_DIR_H_
