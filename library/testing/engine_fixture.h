// A test fixture for the copy engines: a scratch directory, an audit log on a
// file, the in-memory service and small file helpers.
#ifndef LUMO_LIBRARY_TESTING_ENGINE_FIXTURE_H_
#define LUMO_LIBRARY_TESTING_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "library/filter.h"
#include "library/testing/fake_s3.h"
#include "library/transfer/notes.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/testing/temp_dir.h"
#include "platform/thread_annotations.h"

namespace lumo {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("lumo_engine");
    tmp_ = dir_->path();
    root_ = tmp_ + "/w";
    std::filesystem::create_directory(root_);
    old_umask_ = umask(022);
    auto log = log::Logger::Open(tmp_ + "/audit.log");
    ASSERT_FALSE(log.error) << log.error.message();
    audit_ = std::move(log.value);
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    umask(old_umask_);
    dir_.reset();
  }

  // An absolute path inside the work directory.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes a file (and its missing parents) inside the work directory.
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The audit log's lines, without their line breaks.
  std::vector<std::string> AuditLines() const {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ + "/audit.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Everything below dir, sorted: "rel/" for directories, "rel -> target"
  // for links, "rel=content" for files.
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) {
        out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
      } else if (it->is_directory()) {
        out.push_back(rel + "/");
      } else {
        out.push_back(rel + "=" + Read(it->path()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A filter built from the arguments; the test fails if it does not build.
  static std::unique_ptr<Filter> MakeFilter(const std::string& prefix,
                                            const std::vector<std::string>& include,
                                            const std::vector<std::string>& exclude) {
    FilterBuild built = NewFilterWithPrefix(prefix, include, exclude);
    EXPECT_TRUE(built.ok()) << built.error.message();
    return std::move(built.filter);
  }

  // The run an engine gets, as a command makes one: the fake service, a fresh
  // budget of jobs, the audit log (the fixture's unless given), the notes
  // kept in noted_, and progress_. Valid until the next call.
  lumo::Run Engines(int jobs = 1, log::Logger* audit = nullptr) {
    budget_.emplace(jobs);
    return lumo::Run{s3_, *budget_, audit != nullptr ? *audit : *audit_, notes_, progress_};
  }
  // The notes of the runs so far, in order.
  std::vector<Note> Noted() {
    MutexLock lock(noted_mu_);
    return noted_;
  }
  // Forgets the notes so far.
  void ClearNoted() {
    MutexLock lock(noted_mu_);
    noted_.clear();
  }

  std::unique_ptr<TempDir> dir_;

  std::string tmp_;
  std::string root_;
  std::filesystem::path cwd_;
  mode_t old_umask_ = 0;
  std::unique_ptr<log::Logger> audit_;
  FakeS3 s3_;
  std::unique_ptr<Filter> none_ = MakeFilter("", {}, {});
  std::unique_ptr<Filter> all_ = MakeFilter("", {}, {""});  // skips every name
  std::optional<Budget> budget_;
  MeterProgress progress_;
  Mutex noted_mu_;
  std::vector<Note> noted_ GUARDED_BY(noted_mu_);
  Notes notes_{[this](const Note& note) {
    MutexLock lock(noted_mu_);
    noted_.push_back(note);
  }};
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TESTING_ENGINE_FIXTURE_H_
