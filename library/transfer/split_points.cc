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

SplitPoints::SplitPoints(size_t capacity) : capacity_(std::max<size_t>(capacity, 2)) {}

void SplitPoints::Add(std::string_view key, int64_t weight) {
  ++keys_;
  weight = std::max<int64_t>(weight, 0);
  // A key at or past the next point, or one whose weight spans it, is kept:
  // so two kept keys are at most a stride apart, or neighbours.
  if ((total_ >= next_ || total_ + weight > next_) && !HoldsControl(key)) {
    samples_.push_back({std::string(key), total_});
    next_ = total_ + stride_;
    if (samples_.size() >= 2 * capacity_) Compact();
  }
  total_ += weight;
}

void SplitPoints::Thin() {
  const size_t n = samples_.size();
  if (n < 3) return;
  size_t kept = 1;  // the first stays where it is
  for (size_t i = 1; i < n;) {
    const int64_t last = samples_[kept - 1].before;
    size_t furthest = i;
    while (furthest + 1 < n && samples_[furthest + 1].before - last <= stride_) ++furthest;
    if (kept != furthest) samples_[kept] = std::move(samples_[furthest]);
    ++kept;
    i = furthest + 1;
  }
  samples_.resize(kept);
}

void SplitPoints::Compact() {
  const size_t most = capacity_ + capacity_ / 2;
  do {
    stride_ *= 2;
    Thin();
  } while (samples_.size() > most);
  next_ = samples_.back().before + stride_;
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

size_t SplitSampleCapacity(int64_t parts, bool by_size) {
  const size_t per_part = by_size ? 192 : 64;
  const size_t wanted = per_part * static_cast<size_t>(std::max<int64_t>(parts, 1));
  return std::clamp<size_t>(wanted, 4096, kMostSplitSamples);
}

}  // namespace lumo
