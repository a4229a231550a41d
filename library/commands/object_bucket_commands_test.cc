// Tests of bucket clean's paging and object get's download target against the
// in-memory service: replies the local test service cannot give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/commands/commands.h"
#include "library/commands/object_header_flags.h"
#include "library/config/client_config.h"
#include "library/testing/fake_s3.h"
#include "platform/cli/cli.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"
#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Drives the bucket clean and object get actions through a one-off command line against a scripted
// in-memory service, then checks the calls it recorded, the log text and the files left behind.
// The fixture owns one scratch directory, log, service and configuration, and these outlive each
// run because the actions refer to them. A test first sets up the service, then calls Run, then
// reads the results. Cases in a loop share the fixture, so each starts by replacing the service.
s3::ListObjectsOutput Page(std::vector<std::string> keys, bool truncated,
                           std::optional<std::string> next_marker = std::nullopt) {
  s3::ListObjectsOutput page;
  for (std::string& key : keys) {
    page.Contents.emplace_back().Key = std::move(key);
  }
  page.IsTruncated = truncated;
  // Absent and empty stay distinct here: nullopt leaves NextMarker unset, while "" sets it to an
  // empty string, and clean is tested with both.
  page.NextMarker = std::move(next_marker);
  return page;
}

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison, not as an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory with a log file; runs one command of a small app whose
// actions are bound to the in-memory service.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<TempDir>("lumo_actions");
    dir_ = scratch_->path();
    auto opened = log::Logger::Open((dir_ / "log").string());
    ASSERT_TRUE(opened.ok()) << opened.error.message();
    logger_ = std::move(opened.value);
  }
  void TearDown() override { scratch_.reset(); }

  // Runs "lumocli <args...>"; returns the exit status.
  int Run(std::vector<std::string> args) {
    // The app is rebuilt for each run, so no parsed flag carries over from one run to the next.
    cli::App app;
    app.name = "lumocli";
    cli::Command clean;
    clean.name = "clean";
    clean.flags = {{"prefix", cli::FlagKind::kString, ""}};
    clean.action = commands::BucketClean(service_, *logger_, config_);
    cli::Command get;
    get.name = "get";
    get.flags = {{"output", cli::FlagKind::kString, ""},  {"force", cli::FlagKind::kBool, ""},
                 {"range", cli::FlagKind::kString, ""},   CustomerKeyFlag(),
                 {"bwlimit", cli::FlagKind::kString, ""}, {"resume", cli::FlagKind::kBool, ""}};
    get.action = commands::ObjectGet(service_, *logger_, config_, TransferSizes());
    app.commands = {clean, get};
    // Callers pass only what follows the program name, so the name is put in front here.
    args.insert(args.begin(), "lumocli");
    // Both output streams go to an unnamed temporary file that vanishes on fclose; tests judge a
    // run by its status and the log.
    std::FILE* out = std::tmpfile();
    int status = cli::Run(app, args, {out, out});
    std::fclose(out);
    return status;
  }
  std::string Log() { return ReadFile(dir_ / "log"); }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare the whole list, in
    // which a leftover temporary file would show up. The log is listed too.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<TempDir> scratch_;

  fs::path dir_;
  std::unique_ptr<log::Logger> logger_;
  FakeS3 service_;
  ClientConfig config_;
};

// One scripted cleaning: the listing pages served in order, and what the command must then have
// sent. `deleted` is written in ascending order because the test sorts the recorded keys before
// comparing.
struct CleanCase {
  const char* name;
  std::vector<s3::ListObjectsOutput> pages;
  std::vector<std::string> markers;  // Marker of each listing request, in order
  std::vector<std::string> deleted;
  int status;
};

// Replays each script and compares the Marker sent with every listing. In the second case the
// first page ends at "p/2" without a NextMarker, so the next request carries "p/2"; the empty
// NextMarker after "p/3" leads to "p/3" in the same way.
TEST_F(ActionsTest, CleanPagesByMarkerAndStopsWhenItWouldRepeat) {
  const CleanCase cases[] = {
      {"NextMarker is preferred over the last key",
       {Page({"p/1"}, true, "p/5"), Page({"p/6"}, false)},
       {"", "p/5"},
       {"p/1", "p/6"},
       0},
      {"a missing or empty NextMarker falls back to the last key",
       {Page({"p/1", "p/2"}, true), Page({"p/3"}, true, ""), Page({"p/4"}, false)},
       {"", "p/2", "p/3"},
       {"p/1", "p/2", "p/3", "p/4"},
       0},
      {"a truncated page without keys or NextMarker ends with an error",
       {Page({}, true)},
       {""},
       {},
       1},
      {"a NextMarker that does not move past the marker ends with an error",
       {Page({"p/1", "p/2"}, true), Page({}, true, "p/2")},
       {"", "p/2"},
       {"p/1", "p/2"},
       1},
      {"a NextMarker that moves backwards ends with an error",
       {Page({"p/1", "p/2"}, true), Page({"p/3"}, true, "p/1")},
       {"", "p/2"},
       {"p/1", "p/2", "p/3"},
       1},
  };
  for (const CleanCase& c : cases) {
    service_ = FakeS3();
    service_.AddBucket("b");
    // Each listing is answered with the next scripted page.
    std::deque<s3::ListObjectsOutput> pages(c.pages.begin(), c.pages.end());
    // The hook refers to this iteration's `pages`, so it must not run after the iteration ends;
    // the next one replaces the service before running anything.
    service_.set_list_hook([&pages](const s3::ListObjectsInput&, s3::ListObjectsOutput* out) {
      // One listing too many gets an empty final page, so a faulty loop ends and fails on the
      // marker comparison.
      if (pages.empty()) {
        *out = Page({}, false);
        return;
      }
      *out = pages.front();
      pages.pop_front();
    });
    EXPECT_EQ(Run({"clean", "--prefix", "p/", "b"}), c.status) << c.name;
    std::vector<std::string> markers, deleted;
    for (const FakeS3::Call& call : service_.calls()) {
      if (call.op == "DeleteObject") {
        deleted.push_back(call.key);
        continue;
      }
      if (call.op == "DeleteObjects") {
        deleted.insert(deleted.end(), call.keys.begin(), call.keys.end());
        continue;
      }
      // Past the two delete operations, only listings are acceptable; any other request stops the
      // test.
      ASSERT_EQ(call.op, "ListObjects") << c.name;
      EXPECT_EQ(call.prefix, "p/") << c.name;
      EXPECT_EQ(call.max_keys, 100) << c.name;
      // Without a delimiter the listing is flat, so keys below deeper "/" levels are returned too.
      EXPECT_FALSE(call.delimiter.has_value()) << c.name;
      // "<unset>" tells a missing Marker from an empty one; the first listing is expected to send
      // "".
      markers.push_back(call.marker.value_or("<unset>"));
    }
    EXPECT_EQ(markers, c.markers) << c.name;
    // Deletions go out in batches: each key once, in any order.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
  // The log accumulates over all cases; both the fourth and the fifth stop after the listing with
  // Marker "p/2".
  EXPECT_NE(Log().find("[ERROR] - s3client.ListObjects(s3.ListObjectsInput{Bucket: \"b\", "
                       "Marker: \"p/2\", MaxKeys: 100, Prefix: \"p/\"}): truncated listing"),
            std::string::npos)
      << Log();
}

// One failing download. In `break_after`, nullopt means no break, while 0 breaks the body before
// its first byte. "TARGET" in `line` stands for the output path.
struct GetCase {
  const char* name;
  const char* key;                    // "k" holds a body; "missing" does not exist
  std::optional<size_t> break_after;  // bytes delivered before the transfer breaks
  const char* line;                   // expected start of the error line
};

// A download that fails, before or during the body, leaves an existing target
// as it was and no new file, temporary or not; the line names what failed.
TEST_F(ActionsTest, FailedGetLeavesTargetAloneAndNamesTheFailure) {
  // The wording follows ReportGetFailure: a failure once a 2xx reply began is an "io.Copy" line,
  // even with no byte delivered, and a refused request is a "GetObject" line.
  const GetCase cases[] = {
      {"refused request", "missing", std::nullopt,
       "s3client.GetObject(s3.GetObjectInput{Bucket: \"b\", Key: \"missing\"}): NoSuchKey: "},
      {"body cut off", "k", 5, "io.Copy(TARGET, lumo://b/k): RequestError: "},
      {"cut off before any byte", "k", 0, "io.Copy(TARGET, lumo://b/k): RequestError: "},
  };
  const fs::path target = dir_ / "target";
  for (const GetCase& c : cases) {
    for (bool existing : {true, false}) {
      fs::remove(target);
      if (existing) std::ofstream(target) << "old content";
      // Emptied so that a line from an earlier round cannot satisfy the search below.
      fs::resize_file(dir_ / "log", 0);
      service_ = FakeS3();
      service_.Store("b", "k", "new body, longer than the break");
      // With chunks of 3 bytes, a break after 5 falls inside the second chunk, when part of the
      // body has already been written.
      service_.set_chunk_size(3);
      // Tests presence, not value, so a break after 0 bytes is installed too.
      if (c.break_after) service_.BreakBodyAfter("k", *c.break_after);

      std::string label = std::string(c.name) + (existing ? ", existing target" : ", new target");
      // Without --force an existing target would be refused before any request, and the download
      // would never be tried.
      EXPECT_EQ(
          Run({"get", "--output", target.string(), "--force", std::string("lumo://b/") + c.key}), 1)
          << label;
      std::vector<std::string> expected_entries = {"log"};
      if (existing) {
        expected_entries.emplace_back("target");
        EXPECT_EQ(ReadFile(target), "old content") << label;
      }
      EXPECT_EQ(Entries(), expected_entries) << label;
      std::string line = std::string("[ERROR] - ") + c.line;
      if (size_t at = line.find("TARGET"); at != std::string::npos) {
        line.replace(at, 6, target.string());
      }
      EXPECT_NE(Log().find(line), std::string::npos) << label << "\n" << Log();
    }
  }
}

// The old content (25 bytes) is longer than the new body (8 bytes), so writing over it without
// truncation would leave a visible tail.
TEST_F(ActionsTest, CompleteGetReplacesTargetKeepingItsMode) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "a much longer old content";
  // Set explicitly because the mode of a newly created file depends on the umask.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  service_.Store("b", "k", "new body");
  service_.set_chunk_size(3);

  EXPECT_EQ(Run({"get", "--output", target.string(), "--force", "lumo://b/k"}), 0) << Log();
  EXPECT_EQ(ReadFile(target), "new body");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"log", "target"}));
}

}  // namespace
}  // namespace lumo
