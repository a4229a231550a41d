// The stream count and range size of large transfers.
#include "library/transfer/stream_governor.h"

#include <algorithm>

namespace lumo {

namespace {

// Intervals passed over after a change, while new connections ramp up, and
// intervals averaged into one measurement: one decision every three.
constexpr int kSettleIntervals = 1;
constexpr int kMeasureIntervals = 2;
// A change is worth keeping when it moves the rate by at least this share.
constexpr double kGain = 0.15;
// A held count whose rate drops by this share is probed downwards.
constexpr double kFall = 0.25;
// Measurements held after a failed probe up: doubled after each.
constexpr int kFirstWait = 4;
constexpr int kMaxWait = 64;

constexpr double kRangeSeconds = 2;
constexpr int64_t kMaxRangeParts = 8;

}  // namespace

StreamGovernor::StreamGovernor(int start, int max)
    : max_(std::max(1, max)),
      streams_(std::clamp(start, 1, std::max(1, max))),
      settle_(kSettleIntervals),
      next_wait_(kFirstWait) {}

int StreamGovernor::Observe(int64_t bytes, double seconds) {
  if (max_ <= 1 || seconds <= 0) return streams_;
  if (settle_ > 0) {
    --settle_;
    return streams_;
  }
  sum_bytes_ += static_cast<double>(bytes);
  sum_seconds_ += seconds;
  if (++counted_ < kMeasureIntervals) return streams_;
  rate_ = sum_bytes_ / sum_seconds_;
  counted_ = 0;
  sum_bytes_ = sum_seconds_ = 0;
  Decide(rate_);
  return streams_;
}

// The rule: climb the rate curve by doubling, keep a count only for what it
// gains, and back off from probing where nothing was gained.
//  - Up: from n to 2n (at most max) while each doubling raises the aggregate
//    rate by kGain or more. A link that limits each connection gains about in
//    proportion and reaches the cap in a few steps; a link whose total is the
//    limit gains nothing, so the probe is undone and the transfer runs at its
//    few-stream best, without the losses of many streams sharing it.
//  - A probe that gained too little returns to the count it came from, and
//    the next probe up waits kFirstWait measurements, twice as many after
//    each further failure: a flat, noisy rate does not make the count flap.
//  - Down: when the held count's rate drops by kFall (the link got worse, or
//    the streams now crowd each other), halve it; go on halving while that
//    gains kGain, keep the smaller count when it carries about as much (fewer
//    connections for the same bytes), and go back when it carries less.
void StreamGovernor::Decide(double rate) {
  // Nothing moved: a stalled service says nothing about the count.
  if (rate <= 0) return;
  switch (probe_) {
    case Probe::kUp:
      if (rate >= from_rate_ * (1 + kGain)) {
        Hold(streams_, rate);
        if (streams_ < max_) Try(std::min(max_, 2 * streams_), rate, Probe::kUp);
      } else {
        Hold(from_streams_, from_rate_);
        wait_ = next_wait_;
        next_wait_ = std::min(kMaxWait, 2 * next_wait_);
      }
      return;
    case Probe::kDown:
      if (rate >= from_rate_ * (1 + kGain) && streams_ > 1) {
        Try(std::max(1, streams_ / 2), rate, Probe::kDown);
      } else if (rate >= from_rate_ * (1 - kGain)) {
        Hold(streams_, rate);
        wait_ = next_wait_;
      } else {
        Hold(from_streams_, from_rate_);
        wait_ = next_wait_;
      }
      return;
    case Probe::kNone:
      break;
  }
  if (held_rate_ <= 0) {
    held_rate_ = rate;
    if (streams_ < max_) Try(std::min(max_, 2 * streams_), rate, Probe::kUp);
    return;
  }
  if (rate < held_rate_ * (1 - kFall) && streams_ > 1) {
    Try(std::max(1, streams_ / 2), rate, Probe::kDown);
    return;
  }
  // The reference follows a rate that drifts slowly.
  held_rate_ = (held_rate_ + rate) / 2;
  if (wait_ > 0) {
    --wait_;
  } else if (streams_ < max_) {
    Try(std::min(max_, 2 * streams_), held_rate_, Probe::kUp);
  }
}

void StreamGovernor::Try(int streams, double rate, Probe probe) {
  from_streams_ = streams_;
  from_rate_ = rate;
  probe_ = probe;
  streams_ = streams;
  settle_ = kSettleIntervals;
}

void StreamGovernor::Hold(int streams, double rate) {
  probe_ = Probe::kNone;
  if (streams != streams_) settle_ = kSettleIntervals;
  streams_ = streams;
  held_rate_ = rate;
}

int64_t NextRangeSize(int64_t part_size, int64_t remaining, int streams, double rate) {
  if (part_size <= 0 || remaining <= part_size) return std::max<int64_t>(0, remaining);
  int64_t parts = 1;
  if (rate > 0 && streams > 0) {
    const double share = rate / streams * kRangeSeconds;
    parts = static_cast<int64_t>(share / static_cast<double>(part_size));
    parts = std::min(parts, remaining / streams / part_size);
    parts = std::clamp<int64_t>(parts, 1, kMaxRangeParts);
  }
  return std::min(remaining, parts * part_size);
}

}  // namespace lumo
