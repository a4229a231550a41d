// Tests of the part size of multipart transfers, of a ranged copy whose
// source changes while its parts go without their condition, and of the
// parts in flight that follow the link; the transfers themselves run against
// the test service end to end.
#include "library/transfer/multipart_upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/testing/unexpected_api.h"
#include "library/transfer/multipart_copy.h"
#include "library/transfer/transfer_sizes.h"

namespace lumo {
namespace {

TEST(PartSizeTest, SmallestWholeMibThatNeedsNoMoreThanTenThousandParts) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    int64_t size;
    int64_t want;
  } cases[] = {
      {kMultipartThreshold + 1, 16 * kMiB},
      {int64_t{16} * kMiB * 10000, 16 * kMiB},  // exactly 10,000 parts of the minimum
      {int64_t{16} * kMiB * 10000 + 1, 17 * kMiB},
      {int64_t{160} << 30, 17 * kMiB},
      {int64_t{5} << 40, 525 * kMiB},  // S3's largest object
  };
  for (const auto& c : cases) {
    const int64_t part = TransferSizes().PartSize(c.size);
    EXPECT_EQ(part, c.want) << c.size;
    EXPECT_LE((c.size + part - 1) / part, kMaxParts) << c.size;
  }
}

TEST(TransferSizesTest, EnvironmentSetsOrRefusesTheSizes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    std::optional<std::string> threshold, part;
    bool ok;
    int64_t want_threshold, want_part;
  } cases[] = {
      {std::nullopt, std::nullopt, true, kMultipartThreshold, kMinPartSize},
      {"0", "5", true, 0, 5 * kMiB},
      {"5120", "5120", true, int64_t{5} << 30, int64_t{5} << 30},
      {"5121", std::nullopt, false, 0, 0},  // a single request above 5 GiB
      {std::nullopt, "4", false, 0, 0},     // a part below S3's 5 MiB
      {"", std::nullopt, false, 0, 0},
      {"64M", std::nullopt, false, 0, 0},
      {"-1", std::nullopt, false, 0, 0},
      {std::nullopt, "99999999999999999999", false, 0, 0},
  };
  for (const auto& c : cases) {
    const s3::EnvGetter env = [&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "LUMOCLI_MULTIPART_THRESHOLD_MIB" ? c.threshold : c.part;
    };
    const Result<TransferSizes> got = TransferSizesFromEnv(env);
    const Error& err = got.error;
    EXPECT_EQ(err.ok(), c.ok) << c.threshold.value_or("-") << " " << c.part.value_or("-");
    if (c.ok) {
      EXPECT_EQ(got.value.threshold, c.want_threshold);
      EXPECT_EQ(got.value.min_part, c.want_part);
    } else {
      EXPECT_NE(err.message().find("is not a whole number of MiB"), std::string::npos)
          << err.message();
    }
  }
  const Result<TransferSizes> unset =
      TransferSizesFromEnv([](const char*) { return std::nullopt; });
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset.value.PartSize(kMultipartThreshold + 1), kMinPartSize);
}

// The accepted range includes both its ends: 1 and 3600 pass, 0 and 3601 do not.
TEST(TransferSizesTest, StallTimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    // Zero can stand for a refusal because no accepted timeout is zero.
    long want;  // 0: refused
  } cases[] = {
      {std::nullopt, kDefaultStallTimeoutS},
      {"1", 1},
      {"3600", 3600},
      {"0", 0},
      {"3601", 0},
      {"", 0},
      {"5s", 0},
      {"-5", 0},
  };
  for (const auto& c : cases) {
    Result<long> got = StallTimeoutFromEnv([&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "LUMOCLI_STALL_TIMEOUT_S" ? c.value : std::nullopt;
    });
    if (c.want == 0) {
      EXPECT_NE(got.error.message().find("LUMOCLI_STALL_TIMEOUT_S"), std::string::npos)
          << c.value.value_or("-");
    } else {
      ASSERT_TRUE(got.ok()) << got.error.message();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

// A service that refuses every condition on the source of a part copy
// (it compares another ETag than it shows), with a source whose ETag changes
// to changed_etag once part change_at has been copied. Records each call as
// "Op" or "UploadPartCopy N if-match".
class RefusingConditionApi : public UnexpectedApi {
 public:
  // Part numbers start at 1, so 0 matches none of them.
  int change_at = 0;  // 0: the source never changes
  // What HeadObject reports at the moment; UploadPartCopy replaces it to play the change of the
  // source.
  std::string etag = "\"a\"";
  // Appended to without a lock, so the copy has to run with one job.
  std::vector<std::string> calls;
  std::vector<std::string> warnings;

  Error HeadObject(const s3::HeadObjectInput&, s3::HeadObjectOutput* out) override {
    calls.emplace_back("HeadObject");
    // The size stays at 12 MiB throughout, so a change shows in the ETag alone.
    out->ContentLength = int64_t{12} << 20;
    out->ETag = etag;
    return Error();
  }
  Error CreateMultipartUpload(const s3::CreateMultipartUploadInput&,
                              s3::CreateMultipartUploadOutput* out) override {
    calls.emplace_back("CreateMultipartUpload");
    out->UploadId = "up";
    return Error();
  }
  Error UploadPartCopy(const s3::UploadPartCopyInput& in, s3::UploadPartCopyOutput* out) override {
    calls.emplace_back("UploadPartCopy " + std::to_string(in.PartNumber) +
                       (in.CopySourceIfMatch ? " if-match" : ""));
    // Refused before the test of change_at, so a refused attempt neither copies nor changes the
    // source.
    if (in.CopySourceIfMatch) {
      return Error::WithCode("PreconditionFailed: refused (status code 412)", "PreconditionFailed",
                             412);
    }
    // With change_at 2 the ETag changes once part 2 is copied. Part 3 still succeeds, having no
    // condition, and the HeadObject after it is what finds the change.
    if (in.PartNumber == change_at) etag = "\"b\"";
    out->ETag = "\"0123456789abcdef0123456789abcdef\"";
    return Error();
  }
  Error CompleteMultipartUpload(const s3::CompleteMultipartUploadInput&,
                                s3::CompleteMultipartUploadOutput* out) override {
    calls.emplace_back("CompleteMultipartUpload");
    // An ETag in the reply keeps CompleteUpload from asking HeadObject for it, which would add a
    // call to the list.
    out->ETag = "\"c-3\"";
    return Error();
  }
  Error AbortMultipartUpload(const s3::AbortMultipartUploadInput&,
                             s3::AbortMultipartUploadOutput*) override {
    calls.emplace_back("AbortMultipartUpload");
    return Error();
  }
};

TEST(CopyObjectInPartsTest, RefusedConditionGoesOnWithoutItAndChecksTheSourceAtTheEnd) {
  const Result<TransferSizes> sizes =
      TransferSizesFromEnv([](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "LUMOCLI_PART_SIZE_MIB") return "5";
        return std::nullopt;
      });
  ASSERT_FALSE(sizes.error) << sizes.error.message();
  // Parts of 5, 5 and 2 MiB, sent one at a time so that the order is known.
  const std::vector<std::string> parts = {"UploadPartCopy 1 if-match", "HeadObject",
                                          "UploadPartCopy 1",          "UploadPartCopy 2",
                                          "UploadPartCopy 3",          "HeadObject"};
  struct Case {
    int change_at;
    bool ok;
    const char* last;
  } cases[] = {{0, true, "CompleteMultipartUpload"}, {2, false, "AbortMultipartUpload"}};
  for (const auto& c : cases) {
    RefusingConditionApi api;
    Budget budget(1, sizes.value);
    api.change_at = c.change_at;
    const ObjectCopy copy{
        .from = {"s", "k"}, .to = {"d", "k"}, .warn = [&api](const std::string& text) {
          api.warnings.push_back(text);
        }};
    Result<s3::CompleteMultipartUploadOutput> r = CopyObjectInParts(api, budget, copy);
    EXPECT_EQ(r.ok(), c.ok) << c.change_at << ": " << r.error.message();
    std::vector<std::string> want = {"HeadObject", "CreateMultipartUpload"};
    want.insert(want.end(), parts.begin(), parts.end());
    want.emplace_back(c.last);
    EXPECT_EQ(api.calls, want) << c.change_at;
    EXPECT_EQ(api.warnings.size(), 1u) << c.change_at;
    if (!c.ok) {
      EXPECT_EQ(r.error.message(),
                "s/k: the source changed during the copy (ETag \"a\" and 12582912 bytes, now "
                "\"b\" and 12582912)");
    }
  }
}

// A service whose connections tell the bytes their peer acknowledged (when
// tells_acked), counted as each part ends, and that completes any upload.
class AckingApi : public UnexpectedApi {
 public:
  bool tells_acked = true;
  std::atomic<int64_t> acked{0};
  int completed_parts = 0;

  std::optional<int64_t> BytesAcked() override {
    if (!tells_acked) return std::nullopt;
    return acked.load();
  }
  Error CompleteMultipartUpload(const s3::CompleteMultipartUploadInput& in,
                                s3::CompleteMultipartUploadOutput* out) override {
    completed_parts = static_cast<int>(in.Parts.size());
    out->ETag = "\"c\"";
    return Error();
  }
};

TEST(SendPartsTest, PartsThatFollowTheLinkStartFewWhereTheClientTellsWhatWasAcknowledged) {
  struct Case {
    const char* label;
    bool follow_link;
    bool tells_acked;
    bool gated;
  } cases[] = {
      {"an upload on a client that tells", true, true, true},
      {"an upload on a client that cannot tell", true, false, false},
      {"a copy on the service (no bodies from here)", false, true, false},
  };
  constexpr int kParts = 48;
  for (const Case& c : cases) {
    AckingApi api;
    api.tells_acked = c.tells_acked;
    Budget budget(32);
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    Result<s3::CompleteMultipartUploadOutput> done =
        SendParts(api, budget,
                  {.bucket = "b",
                   .key = "k",
                   .upload_id = "up",
                   .parts = kParts,
                   .follow_link = c.follow_link},
                  [&](s3::Api&, int) -> Result<std::optional<std::string>> {
                    const int now = ++in_flight;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // A link that caps each connection: every part takes as long.
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    api.acked += int64_t{1} << 20;
                    --in_flight;
                    return std::optional<std::string>("\"0123456789abcdef0123456789abcdef\"");
                  });
    ASSERT_TRUE(done.ok()) << c.label << ": " << done.error.message();
    EXPECT_EQ(api.completed_parts, kParts) << c.label;
    if (c.gated) {
      // Two at first, doubled at most once every two intervals of 250 ms:
      // far from the 32 jobs before the parts run out.
      EXPECT_LE(most.load(), 16) << c.label;
    } else {
      EXPECT_GT(most.load(), 16) << c.label;
    }
  }
}

}  // namespace
}  // namespace lumo
