// Tests of the one-pass boundaries of a sorted listing.
#include "library/transfer/split_points.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumo {
namespace {

// The weight of each range that the boundaries cut keys into.
std::vector<int64_t> RangeWeights(const std::vector<std::string>& keys,
                                  const std::vector<int64_t>& weights,
                                  const std::vector<std::string>& bounds) {
  std::vector<int64_t> out(bounds.size() + 1, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    // upper_bound counts the boundaries not above the key, so a key equal to a boundary falls in
    // the range which that boundary opens.
    const size_t range = std::upper_bound(bounds.begin(), bounds.end(), keys[i]) - bounds.begin();
    out[range] += weights[i];
  }
  return out;
}

// Checks the sample's memory bound and the evenness of the ranges at capacities that force one
// compaction (4096) or many (64 and 16).
TEST(SplitPointsTest, RangesOfTenThousandKeysHoldAboutTheSameCount) {
  std::vector<std::string> keys;
  keys.reserve(10000);
  // The prefix cycles through seven values, so the keys are made out of order and must be sorted
  // before Add may see them.
  for (int i = 0; i < 10000; ++i) keys.push_back(fmt::format("d{}/k{:05}", i % 7, i));
  std::sort(keys.begin(), keys.end());
  const std::vector<int64_t> ones(keys.size(), 1);
  for (size_t capacity : {4096, 64, 16}) {
    SplitPoints points(capacity);
    for (const std::string& key : keys) {
      points.Add(key, 1);
      ASSERT_LT(points.held(), 2 * capacity);
    }
    EXPECT_EQ(points.keys(), 10000);
    EXPECT_EQ(points.total(), 10000);
    for (int parts : {1, 2, 7, 64}) {
      // Sixteen samples a part are needed for the tolerance below: 64 parts run only at capacity
      // 4096, and capacity 16 tries just the single part.
      if (capacity < static_cast<size_t>(parts) * 16) continue;  // too coarse to promise
      const std::string label = fmt::format("capacity {}, {} parts", capacity, parts);
      const std::vector<std::string> bounds = points.Boundaries(parts);
      ASSERT_EQ(bounds.size(), static_cast<size_t>(parts - 1)) << label;
      EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end())) << label;
      EXPECT_EQ(std::adjacent_find(bounds.begin(), bounds.end()), bounds.end()) << label;
      const std::vector<int64_t> counts = RangeWeights(keys, ones, bounds);
      const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
      EXPECT_LE(*most - *least, *most / 10) << label << ": " << *least << " to " << *most;
    }
  }
}

TEST(SplitPointsTest, BySizeOnSkewedSizesBalancesBytes) {
  // Most objects small, a run of large ones in the middle, a few huge at the end.
  std::vector<std::string> keys;
  std::vector<int64_t> sizes;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(fmt::format("k{:05}", i));
    // The run of large objects holds 100,000,000 of the 111,899,000 bytes, so balanced boundaries
    // must crowd into those 1,000 keys.
    sizes.push_back(i >= 9000 && i < 10000 ? 100000 : (i >= 19990 ? 1000000 : 100));
  }
  int64_t total = 0;
  for (int64_t s : sizes) total += s;
  SplitPoints points(4096);
  for (size_t i = 0; i < keys.size(); ++i) points.Add(keys[i], sizes[i]);
  EXPECT_EQ(points.total(), total);
  for (int parts : {2, 7, 16}) {
    const std::vector<std::string> bounds = points.Boundaries(parts);
    ASSERT_EQ(bounds.size(), static_cast<size_t>(parts - 1)) << parts;
    const std::vector<int64_t> bytes = RangeWeights(keys, sizes, bounds);
    // Each within one huge object and one stride of its share.
    for (int64_t b : bytes) {
      // A boundary can only fall between keys, so one huge object may push a range off its share
      // by its whole size; the stride adds the sampling error.
      EXPECT_LE(std::llabs(b - total / parts), 1000000 + points.stride()) << parts;
    }
  }
  // By count the same keys would cut the bytes very unevenly.
  SplitPoints by_count(4096);
  for (const std::string& key : keys) by_count.Add(key, 1);
  // The count boundary is k10000, just after the large run: 100,900,000 bytes lie before it and
  // 10,999,000 from it on.
  const std::vector<int64_t> skewed = RangeWeights(keys, sizes, by_count.Boundaries(2));
  EXPECT_GT(std::max(skewed[0], skewed[1]), 2 * std::min(skewed[0], skewed[1]));
}

// A million keys of skewed sizes: most small, some of megabytes, five of
// 50 MiB, with runs of large objects that thin unevenly. Each range, cut with
// the sample bucket split keeps, holds its share to within 1/64 (by size:
// plus one object), and the sample stays within its capacity throughout.
TEST(SplitPointsTest, AMillionKeysStayWithinTheirBound) {
  constexpr int kKeys = 1000000;
  std::vector<std::string> keys;
  std::vector<int64_t> sizes;
  keys.reserve(kKeys);
  sizes.reserve(kKeys);
  uint64_t seed = 42;
  int64_t largest = 0;
  for (int i = 0; i < kKeys; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t r = seed >> 33;
    int64_t size = static_cast<int64_t>(r % 4096);
    if (r % 10 == 0) size = static_cast<int64_t>(r % 200000);
    if (r % 100 == 0 || (i / 1000) % 97 == 13) size = static_cast<int64_t>(r % 4000000);
    if (i % 199999 == 100000) size = int64_t{50} << 20;
    keys.push_back(fmt::format("p{:03}/k{:07}", i % 997, i));
    sizes.push_back(size);
    largest = std::max(largest, size);
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted_keys;
  std::vector<int64_t> sorted_sizes;
  sorted_keys.reserve(order.size());
  sorted_sizes.reserve(order.size());
  for (size_t i : order) {
    sorted_keys.push_back(std::move(keys[i]));
    sorted_sizes.push_back(sizes[i]);
  }
  const std::vector<int64_t> ones(sorted_keys.size(), 1);
  for (const bool by_size : {false, true}) {
    for (const int parts : {7, 64, 1000}) {
      const std::string label = fmt::format("{} parts by {}", parts, by_size ? "size" : "count");
      const size_t capacity = SplitSampleCapacity(parts, by_size);
      SplitPoints points(capacity);
      size_t most_held = 0;
      for (size_t i = 0; i < sorted_keys.size(); ++i) {
        points.Add(sorted_keys[i], by_size ? sorted_sizes[i] : 1);
        most_held = std::max(most_held, points.held());
      }
      EXPECT_LT(most_held, 2 * capacity) << label;
      const std::vector<std::string> bounds = points.Boundaries(parts);
      ASSERT_EQ(bounds.size(), static_cast<size_t>(parts - 1)) << label;
      const std::vector<int64_t> weights =
          RangeWeights(sorted_keys, by_size ? sorted_sizes : ones, bounds);
      const double share = static_cast<double>(points.total()) / parts;
      const double allowed = share / 64 + (by_size ? static_cast<double>(largest) : 0);
      double worst = 0;
      for (const int64_t w : weights)
        worst = std::max(worst, std::abs(static_cast<double>(w) - share));
      EXPECT_LE(worst, allowed) << label << ": share " << share;
    }
  }
}

// Thinning by weight: a key heavier than the stride is kept with the key
// after it, so two kept keys never hide more than a stride of lighter keys
// between them, however often the sample is thinned.
TEST(SplitPointsTest, KeptKeysAreAStrideApartOrNeighbours) {
  constexpr int kKeys = 200000;
  std::vector<int64_t> weights;
  weights.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) weights.push_back(i % 1000 == 0 ? 50000 : (i % 7) * 10 + 1);
  SplitPoints points(64);
  std::vector<std::string> keys;
  keys.reserve(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    keys.push_back(fmt::format("k{:07}", i));
    points.Add(keys.back(), weights[i]);
  }
  // Every cut of 2 to 40 parts lands within half a stride of its
  // ideal place, or within half the weight of the key spanning it.
  int64_t before = 0;
  std::vector<int64_t> starts;
  starts.reserve(weights.size());
  for (int64_t w : weights) {
    starts.push_back(before);
    before += w;
  }
  for (int parts : {2, 3, 10, 40}) {
    const std::vector<std::string> bounds = points.Boundaries(parts);
    for (size_t b = 0; b < bounds.size(); ++b) {
      const size_t at = std::lower_bound(keys.begin(), keys.end(), bounds[b]) - keys.begin();
      const int64_t target = points.total() * static_cast<int64_t>(b + 1) / parts;
      const int64_t off = std::llabs(starts[at] - target);
      EXPECT_LE(off, std::max<int64_t>(points.stride() / 2, 25000))
          << parts << " parts, boundary " << b;
    }
  }
}

TEST(SplitPointsTest, FewKeysGiveFewerBoundariesAndLineBreaksAreNeverOne) {
  SplitPoints few(4096);
  for (const char* key : {"a", "b", "c"}) few.Add(key, 1);
  // The six targets are 0, 0, 1, 1, 2 and 2. They pick a, b and c twice each; a has no weight
  // before it and the repeats are dropped.
  EXPECT_EQ(few.Boundaries(7), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(few.Boundaries(1), std::vector<std::string>{});
  // With no key added there is no sample to pick from, so the result is empty whatever the number
  // of parts.
  EXPECT_EQ(SplitPoints(4096).Boundaries(4), std::vector<std::string>{});

  SplitPoints breaks(4096);
  // Only a, c and e are kept, with weights 0, 3 and 5 before them, since the refused keys still
  // count. Target 1 is nearest to a, which is left out; 2 and 3 pick c; 4 is a tie that goes to e,
  // as does 5.
  for (const char* key : {"a", "b\nc", "b\td", "c", "d\x1b", "e"}) breaks.Add(key, 1);
  EXPECT_EQ(breaks.keys(), 6);
  EXPECT_EQ(breaks.Boundaries(6), (std::vector<std::string>{"c", "e"}));
}

}  // namespace
}  // namespace lumo
