// Tests of the copy engines with several transfers in flight, against the
// in-memory service with a delay on every call.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/copy/copy_on_service.h"
#include "library/copy/download.h"
#include "library/copy/upload.h"
#include "library/testing/engine_fixture.h"
#include "library/transfer/audit.h"
#include "library/transfer/transfer_pool.h"
#include "platform/testing/same_error.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

using ConcurrentCopyTest = EngineTest;

constexpr int kObjects = 150;  // more than one listing page of 100

std::string Key(int i) { return fmt::format("d{}/k{:03}", i % 3, i); }

// How many times each key was the subject of op.
std::map<std::string, int> CountsOf(const FakeS3& fake, const std::string& op) {
  std::map<std::string, int> counts;
  for (const FakeS3::Call& c : fake.calls()) {
    if (c.op == op) ++counts[c.key];
  }
  return counts;
}

// Each direction that talks to the service, run with one job and with
// eight: every object moves exactly once with the same bytes, the audit
// lines are the same as a set, requests overlap, and no more than eight
// connections are ever used.
TEST_F(ConcurrentCopyTest, EachDirectionMovesEveryObjectOnceWithTheSameAuditLines) {
  struct Direction {
    const char* name;
    const char* op;     // the transfer request, once per object
    size_t page_lines;  // audit lines of listing pages
    std::function<void()> seed;
    std::function<Error(int jobs, const std::string& out)> run;
    std::function<std::vector<std::string>(const std::string& out)> result;
  };
  auto seed_bucket = [this] {
    for (int i = 0; i < kObjects; ++i) s3_.Store("src", Key(i), "body " + Key(i));
  };
  auto seed_tree = [this] {
    for (int i = 0; i < kObjects; ++i) Write("tree/" + Key(i), "body " + Key(i));
  };
  auto bucket_result = [this](const std::string& bucket) {
    std::vector<std::string> out;
    for (const std::string& k : s3_.Keys(bucket))
      out.push_back(k + "=" + s3_.Find(bucket, k)->data);
    return out;
  };
  const Direction directions[] = {
      {"upload", "PutObject", 0, seed_tree,
       [this](int jobs, const std::string& out) {
         s3_.AddBucket(out);
         return Upload(Engines(jobs), {.source_path = Path("tree"),
                                       .destination = {out, ""},
                                       .recursive = true,
                                       .filter = none_.get()});
       },
       bucket_result},
      {"download", "GetObject", 1, seed_bucket,
       [this](int jobs, const std::string& out) {
         return Download(
             Engines(jobs),
             {.source = {"src", ""}, .destination_path = Path(out), .filter = none_.get()});
       },
       [this](const std::string& out) {
         std::vector<std::string> files;
         for (const std::string& entry : Tree(Path(out))) {
           if (entry.back() != '/') files.push_back(entry);
         }
         return files;
       }},
      {"service to service", "CopyObject", 1, seed_bucket,
       [this](int jobs, const std::string& out) {
         s3_.AddBucket(out);
         return CopyOnService(
             Engines(jobs),
             {.source = {"src", ""}, .destination = {out, ""}, .filter = none_.get()});
       },
       bucket_result},
  };
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    s3_ = FakeS3();
    d.seed();
    std::vector<std::string> want;
    want.reserve(kObjects);
    for (int i = 0; i < kObjects; ++i) want.push_back(Key(i) + "=body " + Key(i));
    std::sort(want.begin(), want.end());

    std::vector<std::multiset<std::string>> audits;
    for (int jobs : {1, 8}) {
      SCOPED_TRACE(jobs);
      fs::resize_file(tmp_ + "/audit.log", 0);
      const std::string out = fmt::format("out{}", jobs);
      const size_t calls_before = s3_.calls().size();
      s3_.set_delay(std::chrono::milliseconds(jobs == 1 ? 0 : 2));
      ASSERT_FALSE(d.run(jobs, out));
      EXPECT_EQ(d.result(out), want);
      std::map<std::string, int> counts = CountsOf(s3_, d.op);
      EXPECT_EQ(counts.size(), static_cast<size_t>(kObjects));
      for (const auto& [key, n] : counts) EXPECT_EQ(n, jobs == 1 ? 1 : 2) << key;
      std::multiset<std::string> audit;
      for (const std::string& line : AuditLines()) {
        // The destination differs between the two runs; the rest must not.
        std::string same = line;
        const size_t at = same.find(out);
        if (at != std::string::npos) same.replace(at, out.size(), "OUT");
        audit.insert(same);
      }
      audits.push_back(std::move(audit));
      if (jobs == 1) {
        EXPECT_EQ(s3_.max_in_flight(), 1);
        EXPECT_EQ(s3_.connections_made(), 0);
      } else {
        EXPECT_GT(s3_.max_in_flight(), 1);
        EXPECT_LE(s3_.max_in_flight(), 8);
        EXPECT_LE(s3_.connections_made(), 7);  // the caller's client is the eighth
        EXPECT_GT(s3_.calls().size(), calls_before);
      }
    }
    EXPECT_EQ(audits[0], audits[1]);
    EXPECT_EQ(audits[0].size(), kObjects + d.page_lines);
  }
}

// The first failed transfer stops the run: it is the error returned, it is
// audited, no transfer starts after it beyond those already running, and a
// download leaves no temporary file behind.
TEST_F(ConcurrentCopyTest, FirstFailureStopsNewTransfersAndLeavesNoTemporaryFile) {
  for (int i = 0; i < kObjects; ++i) s3_.Store("src", Key(i), std::string(5000, 'x'));
  s3_.set_chunk_size(1000);
  s3_.set_delay(std::chrono::milliseconds(2));
  const Error denied = FakeS3::ServiceError("AccessDenied", "Access Denied", 403);
  s3_.FailOn("GetObject", Key(20), denied);
  s3_.BreakBodyAfter(Key(21), 2500);

  Error err = Download(
      Engines(8), {.source = {"src", ""}, .destination_path = Path("out"), .filter = none_.get()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(SameError(err, denied) || err.message().find("connection reset") != std::string::npos)
      << err.message();
  const std::map<std::string, int> counts = CountsOf(s3_, "GetObject");
  EXPECT_LT(counts.size(), static_cast<size_t>(kObjects));
  for (const auto& [key, n] : counts) EXPECT_EQ(n, 1) << key;

  // Every file on disk is whole; nothing else is there.
  size_t files = 0;
  for (const std::string& entry : Tree(Path("out"))) {
    if (entry.back() == '/') continue;
    ++files;
    EXPECT_EQ(entry.substr(entry.find('=') + 1), std::string(5000, 'x')) << entry;
    EXPECT_EQ(entry.find("/."), std::string::npos) << "temporary file left: " << entry;
  }
  EXPECT_LT(files, counts.size());
  const std::vector<std::string> audit = AuditLines();
  EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                          [](const std::string& l) { return l.rfind("[INFO] - copy(", 0) == 0; }),
            static_cast<std::ptrdiff_t>(files));
}

}  // namespace
}  // namespace lumo
