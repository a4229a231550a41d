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
// count objects, the size to count bytes), and keeps a sample of them: a key
// at least every `stride` units of weight, the stride doubling (and every
// other sample dropped) whenever 2 * capacity samples are held. So it holds
// between capacity and 2 * capacity keys whatever the length of the listing,
// and the weight before each kept key is known exactly. Keys holding a
// control character (a line break, a tab) are weighed but never kept, so that
// no boundary needs escaping when written one a line.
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
  // The spacing in weight the samples are kept at: a boundary lies within
  // about half of it, plus the weight of one key, of its ideal place.
  int64_t stride() const { return stride_; }

 private:
  struct Sample {
    std::string key;
    int64_t before;  // the weight of every key before this one
  };
  void Compact();

  size_t capacity_;
  std::vector<Sample> samples_;
  int64_t keys_ = 0;
  int64_t total_ = 0;
  int64_t stride_ = 1;
  int64_t next_ = 0;  // the weight at which the next key is kept
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_SPLIT_POINTS_H_
