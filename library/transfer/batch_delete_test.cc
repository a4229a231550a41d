// BatchDelete against the in-memory service: batch sizes, outcomes in order,
// refusals by key and by request, and the fallback to single deletions.
#include "library/transfer/batch_delete.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "library/testing/fake_s3.h"
#include "library/transfer/notes.h"
#include "library/transfer/transfer_pool.h"

namespace lumo {
namespace {

// Runs BatchDelete against an in-memory service and checks both what reached the service and what
// was reported back. Most tests go through Remove, which builds a pool, a note collector and a
// removal for one run and leaves outcomes, warnings and totals in the fixture; BatchSizes and
// SingleDeletes then read the fake's call log. Outcomes and warnings are appended to, so a test
// that calls Remove in a loop replaces the fake and clears them first. Three tests build the pool
// and removal themselves, two to supply their own DeleteObjects reply and one to set held_keys.
std::string KeyOf(int i) { return fmt::format("k/{:05d}", i); }

class BatchDeleteTest : public ::testing::Test {
 protected:
  // Fills bucket b with the same keys that Keys(n) lists, so storing more than are removed shows
  // whether a deletion went too far.
  void Store(int n) {
    for (int i = 0; i < n; ++i) fake_.Store("b", KeyOf(i), "x");
  }
  // Removes the keys with a pool of jobs; keeps every outcome and warning.
  void Remove(const std::vector<std::string>& keys, int jobs, size_t batch_keys = 1000) {
    // The removal borrows the pool and the notes, so they are declared before it and destroyed
    // after it.
    Budget budget(jobs);
    TransferPool pool(fake_, budget);
    Notes notes([this](const Note& note) {
      if (note.level == Note::Level::kWarning) warnings_.push_back(note.text);
    });
    // Outcomes are given on the caller's thread, so outcomes_ needs no lock even when the pool
    // runs several jobs.
    BatchDelete removal(pool, notes, {.bucket = "b", .batch_keys = batch_keys},
                        [this](const KeyRemoval& r) { outcomes_.push_back(r); });
    for (const std::string& key : keys) removal.Add(key);
    removal.Finish();
    // The totals count outcomes already given, so they are complete only once Finish has returned.
    removed_ = removal.removed();
    refused_ = removal.refused();
    (void)pool.Finish();
  }
  std::vector<std::string> Keys(int n) const {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) keys.push_back(KeyOf(i));
    return keys;
  }
  // The sizes of the DeleteObjects calls, and the number of DeleteObject calls.
  std::vector<size_t> BatchSizes() const {
    std::vector<size_t> sizes;
    for (const FakeS3::Call& c : fake_.calls()) {
      // Sizes come in the order of the call log, which with several jobs need not be the order in
      // which the keys were added.
      if (c.op == "DeleteObjects") sizes.push_back(c.keys.size());
    }
    return sizes;
  }
  int SingleDeletes() const {
    int n = 0;
    for (const FakeS3::Call& c : fake_.calls()) n += c.op == "DeleteObject" ? 1 : 0;
    return n;
  }

  FakeS3 fake_;
  std::vector<KeyRemoval> outcomes_;
  std::vector<std::string> warnings_;
  int64_t removed_ = 0, refused_ = 0;
};

TEST_F(BatchDeleteTest, KeysGoInBatchesAndTheirOutcomesInTheOrderGiven) {
  struct Case {
    int keys;
    int jobs;
    std::vector<size_t> batches;
  };
  // 2,500 keys are cut after 1,000 and 2,000, which leaves 500 for Finish to send; the number of
  // jobs must not change the sizes. Exactly 1,000 keys must not be followed by an empty request.
  const Case cases[] = {
      {1, 1, {}},  // one key alone is a plain deletion
      {2500, 1, {1000, 1000, 500}},
      {2500, 8, {1000, 1000, 500}},
      {1000, 8, {1000}},
  };
  for (const Case& c : cases) {
    // A new fake drops the stored keys and the call log of the case before, which would otherwise
    // be counted again.
    fake_ = FakeS3();
    outcomes_.clear();
    Store(c.keys + 3);
    Remove(Keys(c.keys), c.jobs);
    std::vector<size_t> sizes = BatchSizes();
    // With 8 jobs the requests may reach the fake in any order, so the sizes are compared largest
    // first.
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.batches) << c.keys << " keys, " << c.jobs << " jobs";
    EXPECT_EQ(SingleDeletes(), c.keys == 1 ? 1 : 0) << c.keys;
    // An assertion rather than an expectation, because the loop below indexes outcomes_ up to this
    // count.
    ASSERT_EQ(outcomes_.size(), static_cast<size_t>(c.keys)) << c.keys;
    for (int i = 0; i < c.keys; ++i) {
      EXPECT_EQ(outcomes_[i].key, KeyOf(i)) << c.keys << " jobs " << c.jobs;
      EXPECT_FALSE(outcomes_[i].error) << outcomes_[i].key;
    }
    EXPECT_EQ(removed_, c.keys);
    EXPECT_EQ(refused_, 0);
    // The three keys not given are all that is left.
    EXPECT_EQ(fake_.Keys("b"),
              (std::vector<std::string>{KeyOf(c.keys), KeyOf(c.keys + 1), KeyOf(c.keys + 2)}))
        << c.keys;
    EXPECT_TRUE(warnings_.empty());
  }
}

TEST_F(BatchDeleteTest, KeysTheReplyRefusesAreCountedAndKept) {
  Store(10);
  fake_.RefuseInBatch(KeyOf(3), "AccessDenied");
  fake_.RefuseInBatch(KeyOf(7), "InternalError");
  // Ten keys fit in one request, so both refusals arrive inside the reply to a request that itself
  // succeeded.
  Remove(Keys(10), 4);
  EXPECT_EQ(removed_, 8);
  EXPECT_EQ(refused_, 2);
  ASSERT_EQ(outcomes_.size(), 10u);
  EXPECT_EQ(outcomes_[3].error.code(), "AccessDenied");
  EXPECT_EQ(outcomes_[3].error.message(), "AccessDenied: refused by the fake");
  EXPECT_EQ(outcomes_[7].error.code(), "InternalError");
  // KeyOf pads its numbers to five digits, so the order of the key text is the order of the
  // numbers in these lists.
  EXPECT_EQ(fake_.Keys("b"), (std::vector<std::string>{KeyOf(3), KeyOf(7)}));
}

TEST_F(BatchDeleteTest, ARequestThatFailsReportsNoKeyOfItRemoved) {
  Store(30);
  // The second batch of ten fails as a whole; the others go on.
  int batches = 0;
  fake_.AddRule([&batches](const FakeS3::Call& c) {
    // The count goes up only for DeleteObjects, since the operation is tested first. An empty
    // Error lets the call go on as usual.
    if (c.op != "DeleteObjects" || ++batches != 2) return Error();
    return FakeS3::ServiceError("InternalError", "broken", 500);
  });
  // With one job the requests arrive in the order they were cut, so the second one is sure to hold
  // keys 10 to 19. More jobs could make another batch the failing one.
  Remove(Keys(30), 1, 10);
  EXPECT_EQ(removed_, 20);
  EXPECT_EQ(refused_, 10);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(static_cast<bool>(outcomes_[i].error), i >= 10 && i < 20) << KeyOf(i);
  }
  std::vector<std::string> kept;
  kept.reserve(10);
  for (int i = 10; i < 20; ++i) kept.push_back(KeyOf(i));
  EXPECT_EQ(fake_.Keys("b"), kept);
}

TEST_F(BatchDeleteTest, AKeyTheReplyLeavesOutIsNotReportedRemoved) {
  // A service that answers with an empty DeleteResult removed nothing it said.
  class Silent : public FakeS3 {
   public:
    Error DeleteObjects(const s3::DeleteObjectsInput&, s3::DeleteObjectsOutput*) override {
      return Error();
    }
  };
  Silent silent;
  silent.Store("b", "a", "x");
  silent.Store("b", "c", "x");
  Budget budget(1);
  TransferPool pool(silent, budget);
  std::vector<KeyRemoval> outcomes;
  BatchDelete removal(pool, Notes(), {.bucket = "b"},
                      [&outcomes](const KeyRemoval& r) { outcomes.push_back(r); });
  // Two keys are needed: a key alone would go out as a DeleteObject and never reach the reply
  // under test.
  removal.Add("a");
  removal.Add("c");
  removal.Finish();
  EXPECT_EQ(removal.refused(), 2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].error);
  EXPECT_TRUE(outcomes[1].error);
}

TEST_F(BatchDeleteTest, TheReplyNamesKeysInAnyOrderAndAKeyGivenTwiceOnce) {
  // A reply that names each distinct key once, refusals first, the rest in
  // reverse key order: every outcome still goes to its own key.
  class Distinct : public FakeS3 {
   public:
    Error DeleteObjects(const s3::DeleteObjectsInput& in, s3::DeleteObjectsOutput* out) override {
      std::vector<std::string> keys = in.Keys;
      // Equal keys must be neighbours for std::unique to drop the repeats: c, a, b, a, d becomes
      // d, c, b, a.
      std::sort(keys.begin(), keys.end(), std::greater<>());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (const std::string& key : keys) {
        if (key == "b") {
          out->Errors.insert(out->Errors.begin(),
                             {.Key = key, .Code = "AccessDenied", .Message = "no"});
        } else {
          out->Deleted.push_back({.Key = key});
        }
      }
      return Error();
    }
  };
  Distinct distinct;
  Budget budget(1);
  TransferPool pool(distinct, budget);
  std::vector<KeyRemoval> outcomes;
  BatchDelete removal(pool, Notes(), {.bucket = "b"},
                      [&outcomes](const KeyRemoval& r) { outcomes.push_back(r); });
  for (const char* key : {"c", "a", "b", "a", "d"}) removal.Add(key);
  removal.Finish();
  // The key given twice counts twice, although the reply names it once: c, a, a and d are removed
  // and b is refused.
  EXPECT_EQ(removal.removed(), 4);
  EXPECT_EQ(removal.refused(), 1);
  ASSERT_EQ(outcomes.size(), 5u);
  const char* const order[] = {"c", "a", "b", "a", "d"};
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].key, order[i]) << i;
    // An empty code stands for a removed key, so index 2, the key b, is the one place where an
    // error may appear.
    EXPECT_EQ(outcomes[i].error.code(), i == 2 ? "AccessDenied" : "") << outcomes[i].key;
  }
}

TEST_F(BatchDeleteTest, AServiceWithoutBatchesGetsSingleDeletionsAndOneWarning) {
  // The two errors differ in both code and status, and each must turn the removal to single
  // deletions.
  const Error missing[] = {FakeS3::ServiceError("NotImplemented", "no", 501),
                           FakeS3::ServiceError("MethodNotAllowed", "no", 405)};
  for (const Error& err : missing) {
    fake_ = FakeS3();
    outcomes_.clear();
    warnings_.clear();
    Store(25);
    fake_.FailOn("DeleteObjects", "", err);
    // 25 keys in tens make requests of 10, 10 and 5. Four jobs may have all three in flight before
    // the first refusal is known, so the number of DeleteObjects calls can vary from run to run.
    Remove(Keys(25), 4, 10);
    EXPECT_EQ(removed_, 25) << err.message();
    EXPECT_TRUE(fake_.Keys("b").empty()) << err.message();
    // Keys of a refused batch are sent again one by one, and each key exactly once.
    EXPECT_EQ(SingleDeletes(), 25) << err.message();
    // Every batch sent before the refusal was known is one request at most.
    EXPECT_LE(BatchSizes().size(), 3u) << err.message();
    ASSERT_EQ(warnings_.size(), 1u) << err.message();
    EXPECT_NE(warnings_[0].find(err.message()), std::string::npos) << warnings_[0];
    for (int i = 0; i < 25; ++i) EXPECT_EQ(outcomes_[i].key, KeyOf(i));
  }
}

TEST_F(BatchDeleteTest, AKeyXmlCannotCarryIsRemovedAlone) {
  // XML 1.0 cannot hold the control character 0x07, not even as a character reference. The escape
  // ends the literal because a hex escape takes in every hex digit that follows it.
  const std::string odd = std::string("k/bell\x07");
  fake_.Store("b", "k/a", "x");
  fake_.Store("b", odd, "x");
  fake_.Store("b", "k/z", "x");
  Remove({"k/a", odd, "k/z"}, 1);
  EXPECT_TRUE(fake_.Keys("b").empty());
  EXPECT_EQ(SingleDeletes(), 3);  // the odd key cuts the run into three lone keys
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[1].key, odd);
}

TEST_F(BatchDeleteTest, RequestsInFlightAreBoundedByTheKeysHeld) {
  // Ten batches on a pool of 8 jobs, each request slow enough to overlap the
  // next: the hold, not the pool, bounds the requests in flight.
  struct Case {
    size_t held_keys;
    int most_in_flight;
  };
  // A request of 100 keys goes out once the keys held before it are at most held_keys. With 250, a
  // third may join the 200 already held, but a fourth would find 300 and has to wait.
  const Case cases[] = {{0, 1}, {100, 2}, {250, 3}};
  for (const Case& c : cases) {
    fake_ = FakeS3();
    Store(1000);
    fake_.set_delay(std::chrono::milliseconds(20));
    Budget budget(8);
    TransferPool pool(fake_, budget);
    Notes notes([](const Note&) {});
    int64_t given = 0;
    {
      // The inner block destroys the removal before the pool it borrows is finished.
      BatchDelete removal(pool, notes, {.bucket = "b", .batch_keys = 100, .held_keys = c.held_keys},
                          [&given](const KeyRemoval& r) { given += r.error ? 0 : 1; });
      for (const std::string& key : Keys(1000)) removal.Add(key);
      removal.Finish();
    }
    (void)pool.Finish();
    EXPECT_EQ(given, 1000) << c.held_keys;
    EXPECT_TRUE(fake_.Keys("b").empty()) << c.held_keys;
    EXPECT_EQ(BatchSizes().size(), 10u) << c.held_keys;
    // Compared for equality, so the test also fails when requests wait longer than the hold asks
    // for.
    EXPECT_EQ(fake_.max_in_flight(), c.most_in_flight) << c.held_keys;
  }
}

}  // namespace
}  // namespace lumo
