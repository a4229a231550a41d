// Boundary keys that cut a sorted listing into parts of about equal weight,
// found in one pass with memory bounded by the number of parts.
#ifndef LUMO_LIBRARY_TRANSFER_SPLIT_POINTS_H_
#define LUMO_LIBRARY_TRANSFER_SPLIT_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// Takes the keys of a listing in ascending order, each with its weight (1 to
// count objects, the size to count bytes), and keeps a sample of them, with
// the weight before each kept key known exactly. Between two kept keys lies
// at most `stride` units of weight, or else one key alone (a key heavier than
// the stride is kept together with the key after it). When 2 * capacity keys
// are held, the stride doubles, as often as needed, and the sample is thinned
// by weight to at most 3/2 * capacity keys: a key is dropped when its
// neighbours stay within one stride of each other. So memory is bounded by
// the capacity whatever the length of the listing. Keys holding a control
// character (a line break, a tab) are weighed but never kept, so that no
// boundary needs escaping when written one a line.
class SplitPoints {
 public:
  explicit SplitPoints(size_t capacity);

  // Adds the next key of the listing; keys must come in ascending byte order.
  void Add(std::string_view key, int64_t weight);

  // At most parts - 1 boundaries in ascending order: the i-th is the kept key
  // whose weight before it is nearest to i / parts of the total, so that range
  // i, [boundary i-1, boundary i), holds about a parts-th of it. Equal picks
  // and the first key are left out, so fewer come back when the listing has
  // too few keys (or too few weights) to cut that finely; none for 1 part.
  std::vector<std::string> Boundaries(int parts) const;

  int64_t keys() const { return keys_; }
  int64_t total() const { return total_; }
  // The keys kept now (never 2 * capacity or more).
  size_t held() const { return samples_.size(); }
  // The most weight between two kept keys that are not neighbours in the
  // listing: a boundary lies within half of it, or half the weight of one
  // key, of its ideal place. At most 2 * total / capacity by count, and
  // 8/3 * total / capacity whatever the weights.
  int64_t stride() const { return stride_; }

 private:
  struct Sample {
    std::string key;
    int64_t before;  // the weight of every key before this one
  };
  // Keeps from samples_ the first, the last, and each key that is the
  // furthest within stride_ of the key kept before it (or the next one when
  // none is that near).
  void Thin();
  void Compact();

  size_t capacity_;
  std::vector<Sample> samples_;
  int64_t keys_ = 0;
  int64_t total_ = 0;
  int64_t stride_ = 1;
  int64_t next_ = 0;        // the weight at or past which the next key is kept
  bool keep_next_ = false;  // the key before was heavier than the stride
};

// The capacity bucket split gives the sample for that many parts: 64 keys a
// part by count and 192 by size (whose strides thin less evenly), so that a
// boundary lies within 1/128 of a part's share of its ideal place (by size:
// plus half an object); at least 4096 and at most kMostSplitSamples, where
// the precision falls in proportion to the parts beyond 8192 (2730 by size).
inline constexpr size_t kMostSplitSamples = size_t{1} << 19;
size_t SplitSampleCapacity(int64_t parts, bool by_size);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_SPLIT_POINTS_H_
