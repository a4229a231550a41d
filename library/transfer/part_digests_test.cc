// Tests of the digests of objects uploaded in parts.
#include "library/transfer/part_digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lumo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(PartDigestsTest, ParsesMultipartTags) {
  struct Case {
    const char* etag;
    bool ok;
    int parts;
  } cases[] = {
      {"\"35FACD770AF9BE83FA72BD197F888EB0-4\"", true, 4},
      {"35facd770af9be83fa72bd197f888eb0-10000", true, 10000},
      {"35facd770af9be83fa72bd197f888eb0-10001", false, 0},
      {"35facd770af9be83fa72bd197f888eb0-0", false, 0},
      {"35facd770af9be83fa72bd197f888eb0", false, 0},
      {"35facd770af9be83fa72bd197f888eb-4", false, 0},
      {"35facd770af9be83fa72bd197f888ebx-4", false, 0},
      {"35facd770af9be83fa72bd197f888eb0-4x", false, 0},
  };
  for (const Case& c : cases) {
    std::optional<MultipartTag> tag = ParseMultipartTag(c.etag);
    EXPECT_EQ(tag.has_value(), c.ok) << c.etag;
    if (tag) {
      EXPECT_EQ(tag->parts, c.parts) << c.etag;
      EXPECT_EQ(tag->md5_hex, "35facd770af9be83fa72bd197f888eb0") << c.etag;
    }
  }
}

// Every candidate cuts the size into exactly that many parts, the likeliest
// (this program's, then 8, 16, 5, 64 MiB) first.
TEST(PartDigestsTest, CandidatePartSizesGiveTheCount) {
  struct Case {
    int64_t size;
    int parts;
    std::vector<int64_t> mib;
  } cases[] = {
      {64 * kMiB + 5, 5, {16, 13, 14, 15}},
      {12 * kMiB, 2, {8, 6, 7, 9, 10, 11}},
      {12 * kMiB, 3, {5, 4}},
      {20 * kMiB, 3, {8, 7, 9}},
      {66 * kMiB, 11, {6}},
      {3, 3, {}},  // no whole MiB cuts 3 bytes in 3
      {5 * kMiB, 2, {3, 4}},
      {7 * kMiB + 1, 5, {}},  // parts of 1.4 to 1.75 MiB: no whole MiB
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got = CandidatePartSizes(TransferSizes(), c.size, c.parts);
    std::vector<int64_t> want;
    for (int64_t m : c.mib) want.push_back(m * kMiB);
    EXPECT_EQ(got, want) << c.size << " in " << c.parts;
    for (int64_t p : got) EXPECT_EQ((c.size + p - 1) / p, c.parts) << c.size << " by " << p;
  }
  EXPECT_EQ(CandidatePartSizes(TransferSizes(), 10, 1), std::vector<int64_t>{10});
  EXPECT_EQ(CandidatePartSizes(TransferSizes(), 12 * kMiB, 2, 3).size(), 3u);
}

// The expected tag was computed with another MD5 implementation (Python's
// hashlib) over the same bytes cut at 1 MiB.
TEST(PartDigestsTest, PartsFedInAnyOrderAndAcrossBoundaries) {
  const int64_t size = 3 * kMiB + 5;
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 251);
  const char* want = "35facd770af9be83fa72bd197f888eb0-4";

  PartDigests whole(size, kMiB);
  for (size_t at = 0; at < data.size(); at += 300000) {
    whole.Add(static_cast<int64_t>(at), std::string_view(data).substr(at, 300000));
  }
  EXPECT_EQ(whole.Tag(), want);

  PartDigests ranges(size, kMiB);
  for (int part : {3, 1, 0, 2}) {
    const size_t at = static_cast<size_t>(part) * kMiB;
    ranges.Add(static_cast<int64_t>(at), std::string_view(data).substr(at, kMiB));
  }
  EXPECT_EQ(ranges.Tag(), want);

  std::string damaged = data;
  damaged[2 * kMiB + 17] ^= 1;
  PartDigests bad(size, kMiB);
  bad.Add(0, damaged);
  EXPECT_NE(bad.Tag(), want);

  // Read back with candidates: the right one found after a wrong one.
  const MultipartTag tag{"35facd770af9be83fa72bd197f888eb0", 4};
  int reads = 0;
  auto read_at = [&](int64_t offset, char* buf, size_t n) -> Result<size_t> {
    ++reads;
    n = std::min(n, data.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data.data() + offset, n);
    return n;
  };
  Result<bool> found = MatchesMultipartTag(size, tag, {kMiB - 1, kMiB}, read_at);
  ASSERT_FALSE(found.error);
  EXPECT_TRUE(found.value);
  Result<bool> missed = MatchesMultipartTag(size, tag, {kMiB - 1}, read_at);
  ASSERT_FALSE(missed.error);
  EXPECT_FALSE(missed.value);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace lumo
