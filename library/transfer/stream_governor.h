// How many streams a large transfer runs, and how large its ranges are,
// found from the aggregate rate it measures as it goes.
#ifndef LUMO_LIBRARY_TRANSFER_STREAM_GOVERNOR_H_
#define LUMO_LIBRARY_TRANSFER_STREAM_GOVERNOR_H_

#include <cstdint>

namespace lumo {

// The streams a large transfer starts with: enough to hide a request's round
// trip behind another's bytes, few enough for a link whose total is its
// limit to run at its best.
inline constexpr int kStartStreams = 2;

// Decides the stream count of one transfer from the bytes it moved in each
// interval. Pure: the caller measures the intervals and applies the count.
class StreamGovernor {
 public:
  // Starts at start streams; never goes above max or below 1.
  StreamGovernor(int start, int max);

  // Takes the bytes moved in the interval just ended (seconds long) while
  // streams() streams ran; returns the stream count wanted from now on.
  int Observe(int64_t bytes, double seconds);
  int streams() const { return streams_; }
  // The aggregate rate (bytes per second) of the last measurement; 0 before
  // the first.
  double rate() const { return rate_; }

 private:
  enum class Probe { kNone, kUp, kDown };
  void Decide(double rate);
  void Try(int streams, double rate, Probe probe);
  void Hold(int streams, double rate);

  const int max_;
  int streams_;
  double rate_ = 0;
  // The measurement under way: intervals to pass over while new streams
  // ramp up, then the intervals added up.
  int settle_;
  int counted_ = 0;
  double sum_bytes_ = 0;
  double sum_seconds_ = 0;
  // The rate the held count gives; 0 before the first measurement.
  double held_rate_ = 0;
  // A probe under way: the count and rate it started from.
  Probe probe_ = Probe::kNone;
  int from_streams_ = 0;
  double from_rate_ = 0;
  // Measurements to hold before the next probe up, and the wait after the
  // next failed one.
  int wait_ = 0;
  int next_wait_;
};

// The size of the next range of a download: whole parts of part_size (the
// object's own, so that no part is split between ranges), about two seconds
// of one stream's share of rate, no more than remaining / streams (so that
// the last ranges end together) nor 8 parts, and one part while no rate is
// known. Never more than remaining.
int64_t NextRangeSize(int64_t part_size, int64_t remaining, int streams, double rate);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_STREAM_GOVERNOR_H_
