// A one-pass sample of a sorted listing and the boundaries taken from it.
#include "library/transfer/split_points.h"

#include <algorithm>
#include <iterator>

#include "platform/text.h"

namespace lumo {

namespace {

bool HoldsControl(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned code = 0;
    if (ControlCharacterAt(key.substr(i), &code) > 0) return true;
  }
  return false;
}

}  // namespace

SplitPoints::SplitPoints(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void SplitPoints::Add(std::string_view key, int64_t weight) {
  ++keys_;
  // total_ is still the weight before this key. A key refused for a control character leaves next_
  // alone, so the following key is tried instead.
  if (total_ >= next_ && !HoldsControl(key)) {
    samples_.push_back({std::string(key), total_});
    next_ = total_ + stride_;
    if (samples_.size() >= 2 * capacity_) Compact();
  }
  total_ += std::max<int64_t>(weight, 0);
}

void SplitPoints::Compact() {
  size_t kept = 0;
  // With capacity 2, samples at weights 0, 1, 2 and 3 shrink to those at 0 and 2, and the stride
  // goes from 1 to 2.
  for (size_t i = 0; i < samples_.size(); i += 2) samples_[kept++] = std::move(samples_[i]);
  samples_.resize(kept);
  stride_ *= 2;
}

std::vector<std::string> SplitPoints::Boundaries(int parts) const {
  std::vector<std::string> out;
  if (parts < 2 || samples_.empty()) return out;
  const auto n = static_cast<int64_t>(parts);
  const Sample* last = nullptr;
  // For a total of 10 in 4 parts, the third target is 2 * 3 + 2 * 3 / 4 = 7.
  for (int64_t i = 1; i < n; ++i) {
    // i * total / n without overflow for totals of many petabytes.
    const int64_t target = total_ / n * i + total_ % n * i / n;
    auto it = std::lower_bound(samples_.begin(), samples_.end(), target,
                               [](const Sample& s, int64_t t) { return s.before < t; });
    // Steps back when the earlier sample is strictly nearer or no sample reaches the target; a tie
    // keeps the later one.
    if (it == samples_.end() ||
        (it != samples_.begin() && target - std::prev(it)->before < it->before - target)) {
      --it;
    }
    // A boundary with no weight before it would leave the first range weightless. Targets never
    // decrease, so a repeated pick can only equal the last one.
    if (it->before == 0 || &*it == last) continue;
    last = &*it;
    out.push_back(it->key);
  }
  return out;
}

}  // namespace lumo
