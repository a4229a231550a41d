// Tests of the part size of multipart transfers; the transfers themselves run
// against the test service end to end.
#include "library/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumo {
namespace {

// Checks the arithmetic that splits a large transfer into parts, and the reading of size limits
// and the stall timeout from an injected environment. LoadTransferSizes returns just an Error and
// CurrentTransferSizes reads the outcome back, so the sizes are state that outlasts a call. The
// part size cases need the default sizes, which is why the test that changes them puts them back
// at its end.
TEST(PartSizeTest, SmallestWholeMibThatNeedsNoMoreThanTenThousandParts) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    int64_t size;
    // The part is a ten-thousandth of the size, rounded up to a whole MiB: 5 TiB is 5,242,880 MiB,
    // which gives 524.288 and so 525. In the same way 160 GiB gives 16.384 and so 17.
    int64_t want;
  } cases[] = {
      {kMultipartThreshold + 1, 16 * kMiB},
      {int64_t{16} * kMiB * 10000, 16 * kMiB},  // exactly 10,000 parts of the minimum
      {int64_t{16} * kMiB * 10000 + 1, 17 * kMiB},
      {int64_t{160} << 30, 17 * kMiB},
      {int64_t{5} << 40, 525 * kMiB},  // S3's largest object
  };
  for (const auto& c : cases) {
    const int64_t part = PartSize(c.size);
    EXPECT_EQ(part, c.want) << c.size;
    // Rounds the count up, because a short last part still counts as a part.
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
      // Any name other than the threshold's is answered with the part value.
      return std::string(name) == "LUMOCLI_MULTIPART_THRESHOLD_MIB" ? c.threshold : c.part;
    };
    const Error err = LoadTransferSizes(env);
    EXPECT_EQ(err.ok(), c.ok) << c.threshold.value_or("-") << " " << c.part.value_or("-");
    if (c.ok) {
      EXPECT_EQ(CurrentTransferSizes().threshold, c.want_threshold);
      EXPECT_EQ(CurrentTransferSizes().min_part, c.want_part);
    } else {
      // Numbers out of range, such as 5121 and 4, are refused with the same wording as malformed
      // text.
      EXPECT_NE(err.message().find("is not a whole number of MiB"), std::string::npos)
          << err.message();
    }
  }
  // With nothing set the defaults return; otherwise the 5120 MiB of the last accepted case would
  // stay in force for whatever runs next.
  ASSERT_TRUE(LoadTransferSizes([](const char*) { return std::nullopt; }).ok());
  EXPECT_EQ(PartSize(kMultipartThreshold + 1), kMinPartSize);
}

TEST(TransferSizesTest, StallTimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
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
      // Other names read as unset, so asking for a wrong variable would give one default for both
      // 1 and 3600 and fail.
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

}  // namespace
}  // namespace lumo
