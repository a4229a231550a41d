// Tests of the part size of multipart transfers; the transfers themselves run
// against the test service end to end.
#include "library/multipart.h"

#include <gtest/gtest.h>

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
    const int64_t part = PartSize(c.size);
    EXPECT_EQ(part, c.want) << c.size;
    EXPECT_LE((c.size + part - 1) / part, kMaxParts) << c.size;
  }
}

}  // namespace
}  // namespace lumo
