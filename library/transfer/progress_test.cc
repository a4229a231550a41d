// Tests of when progress is shown and of what the engines plan and count on
// the run's transfer meter.
#include "library/transfer/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/copy/copy_on_service.h"
#include "library/copy/download.h"
#include "library/copy/local_copy.h"
#include "library/copy/upload.h"
#include "library/sync/sync.h"
#include "library/testing/engine_fixture.h"
#include "platform/transfer_meter.h"

namespace lumo {
namespace {

TEST(ProgressWantedTest, Table) {
  struct Case {
    const char* label;
    bool terminal;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {"terminal", true, {{"TERM", "xterm-256color"}}, true},
      {"terminal without TERM", true, {}, true},
      {"not a terminal", false, {{"TERM", "xterm"}}, false},
      {"dumb terminal", true, {{"TERM", "dumb"}}, false},
      {"turned off", true, {{"TERM", "xterm"}, {"LUMOCLI_NO_PROGRESS", "1"}}, false},
      {"turned off by an empty value",
       true,
       {{"TERM", "xterm"}, {"LUMOCLI_NO_PROGRESS", ""}},
       false},
  };
  for (const Case& c : cases) {
    auto getenv = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProgressWanted(c.terminal, getenv), c.want) << c.label;
  }
}

// Objects done, objects total, bytes total, and 1 when the totals are final.
std::vector<int64_t> Plan(const TransferMeter& meter) {
  const TransferMeter::Reading r = meter.Read();
  return {r.objects_done, r.objects_total, r.bytes_total, r.totals_final ? 1 : 0};
}

// Takes a body whole.
class CollectingSink : public s3::BodySink {
 public:
  Error Write(std::string_view chunk) override {
    data.append(chunk);
    return Error();
  }
  std::string data;
};

using MeteredTest = EngineTest;

// Each engine plans every entry as its enumeration finds it, ends the plan
// with the enumeration, and counts each entry finished, failed ones too.
TEST_F(MeteredTest, EnginesPlanWhatTheyFindAndCountWhatEnds) {
  Write("src/a", std::string(1000, 'a'));
  Write("src/d/b", std::string(2000, 'b'));
  Write("src/d/c", std::string(30, 'c'));
  s3_.Store("b", "x/1", std::string(100, '1'));
  s3_.Store("b", "x/2", std::string(200, '2'));
  s3_.Store("b", "y/3", std::string(400, '3'));
  s3_.Store("b", "y/4", std::string(800, '4'));
  s3_.FailOn("GetObject", "y/4", FakeS3::ServiceError("InternalError", "boom", 500));
  s3_.AddBucket("dst");
  const std::unique_ptr<Filter> not_x = MakeFilter("", {}, {"^x/"});

  // Objects done, objects total, bytes total, 1 when final, and bytes done:
  // the local copy counts the bytes it moves itself, the others leave that to
  // the S3 client, which the in-memory service stands in for.
  struct Case {
    const char* label;
    std::function<Error()> run;
    std::vector<int64_t> want;
  } cases[] = {
      {"upload of a tree",
       [&] {
         return Upload(Engines(2), {.source_path = Path("src"),
                                    .destination = {"dst", ""},
                                    .recursive = true,
                                    .filter = none_.get()});
       },
       {3, 3, 3030, 1, 0}},
      {"upload of one file",
       [&] {
         return Upload(
             Engines(),
             {.source_path = Path("src/a"), .destination = {"dst", "one"}, .filter = none_.get()});
       },
       {1, 1, 1000, 1, 0}},
      {"download of the selected keys, one failing",
       [&] {
         return Download(
             Engines(4),
             {.source = {"b", ""}, .destination_path = Path("out"), .filter = not_x.get()});
       },
       {2, 2, 1200, 1, 0}},
      {"copy on the service",
       [&] {
         return CopyOnService(
             Engines(2), {.source = {"b", ""}, .destination = {"dst", ""}, .filter = none_.get()});
       },
       {4, 4, 1500, 1, 0}},
      {"local copy of a tree, planned as it is walked",
       [&] {
         return CopyLocal(Engines(), {.source_path = Path("src"),
                                      .destination_path = Path("copy"),
                                      .recursive = true,
                                      .filter = none_.get()})
             .error;
       },
       {3, 3, 3030, 0, 3030}},
  };
  for (const Case& c : cases) {
    TransferMeter meter;
    Watched(meter, [&c] { (void)c.run(); });
    std::vector<int64_t> got = Plan(meter);
    got.push_back(meter.Read().bytes_done);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

// The engines tell the progress passed in, and nothing else: not another
// run's meter, and not through the audit log.
TEST_F(MeteredTest, EnginesReportToTheProgressPassedIn) {
  class Recording : public EntryProgress {
   public:
    void Planned(int64_t entries, int64_t size) override {
      planned += entries;
      bytes += size;
    }
    void PlanEnded() override { ++ended; }
    void Finished(int64_t entries) override { finished += entries; }
    std::atomic<int64_t> planned{0}, bytes{0}, ended{0}, finished{0};
  };
  Write("src/a", std::string(1000, 'a'));
  Write("src/d/b", std::string(2000, 'b'));
  s3_.AddBucket("dst");
  Recording progress;
  TransferMeter meter;
  Watched(meter, [&] {
    Budget two(2), one(1);
    EXPECT_FALSE(Upload({s3_, two, *audit_, notes_, progress}, {.source_path = Path("src"),
                                                                .destination = {"dst", ""},
                                                                .recursive = true,
                                                                .filter = none_.get()}));
    EXPECT_FALSE(CopyLocal({s3_, one, *audit_, notes_, progress}, {.source_path = Path("src"),
                                                                   .destination_path = Path("copy"),
                                                                   .recursive = true,
                                                                   .filter = none_.get()})
                     .error);
  });
  EXPECT_EQ(progress.planned.load(), 4);
  EXPECT_EQ(progress.bytes.load(), 6000);
  EXPECT_EQ(progress.finished.load(), 4);
  EXPECT_EQ(progress.ended.load(), 1) << "the upload ends its plan; the local copy walks on";
  EXPECT_EQ(Plan(meter), (std::vector<int64_t>{0, 0, 0, 0}));
}

// A download of one object learns its size from the reply.
TEST_F(MeteredTest, OneObjectDownloadIsPlannedFromItsReply) {
  // The in-memory service sends no headers; this one does, as the client does.
  class Replying : public s3::ForwardingApi {
   public:
    explicit Replying(s3::Api& inner) : inner_(inner) {}
    Error GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                    s3::GetObjectOutput* out) override {
      ++gets;
      if (Error err = sink->Begin({{"ETag", "\"e\""}, {"content-length", "4321"}})) return err;
      return inner_.GetObject(in, sink, out);
    }
    int gets = 0;

   protected:
    Error Forward(const Send& send) override { return send(inner_); }

   private:
    s3::Api& inner_;
  };
  s3_.Store("b", "k", "data");
  Replying replying(s3_);
  TransferMeter meter;
  MeterProgress to_meter(&meter);
  PlanFromFirstReply planning(replying, to_meter);
  for (int i = 0; i < 3; ++i) {
    CollectingSink sink;
    s3::GetObjectOutput out;
    EXPECT_FALSE(planning.GetObject({.Bucket = "b", .Key = "k"}, &sink, &out)) << i;
    EXPECT_EQ(sink.data, "data");
  }
  EXPECT_EQ(replying.gets, 3);
  EXPECT_EQ(Plan(meter), (std::vector<int64_t>{0, 1, 4321, 1})) << "planned once, from the first";
}

// sync plans what it will transfer or delete, takes back the bytes of a file
// that proves the same, and counts every entry that ends.
TEST_F(MeteredTest, SyncPlansTransfersAndDeletions) {
  Write("src/new", std::string(700, 'n'));
  Write("src/same", "same bytes");
  Write("src/changed", "longer new bytes");
  s3_.Store("b", "p/same", "same bytes");
  s3_.Store("b", "p/changed", "old bytes!");
  s3_.Store("b", "p/gone", "x");
  SyncOptions options;
  options.delete_extra = true;
  options.checksum = true;
  SyncCounts counts;
  Error err;
  TransferMeter meter;
  Watched(meter, [&] {
    err = RunSync(Engines(2),
                  {.src = {true, Path("src"), "", ""},
                   .dst = {false, "", "b", "p/"},
                   .filter = none_.get(),
                   .options = options},
                  &counts);
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(counts.transferred, 2);
  EXPECT_EQ(counts.unchanged, 1);
  EXPECT_EQ(counts.deleted, 1);
  // new, same and changed, and the deletion of gone; same's bytes taken back
  // once its content proved the same.
  EXPECT_EQ(Plan(meter), (std::vector<int64_t>{4, 4, 716, 1}));
}

}  // namespace
}  // namespace lumo
