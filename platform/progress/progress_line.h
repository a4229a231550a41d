// The text of a progress line and what it is made of: sizes in binary units,
// short durations, and a rate over the last seconds.
#ifndef LUMO_PLATFORM_PROGRESS_PROGRESS_LINE_H_
#define LUMO_PLATFORM_PROGRESS_PROGRESS_LINE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace lumo {

// bytes in the largest binary unit that keeps the number at least 1, with one
// decimal: "0 B", "1023 B", "1.0 KiB", "15.3 MiB", "2.0 GiB". A value that
// would round to 1024.0 of a unit is given in the next one ("1.0 MiB").
// Negative values count as 0.
std::string BinarySize(int64_t bytes);

// A duration rounded up to whole seconds: "0s", "59s", "1m00s", "59m59s",
// "1h00m", "120h05m" (minutes rounded up past the hour).
std::string ShortDuration(double seconds);

// The growth rate of a count over the samples of a sliding time span.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateWindow(Clock::duration span) : span_(span) {}
  // Records the count at when; samples older than the span before it are
  // dropped, but the newest of those is kept as the span's starting point.
  void Add(Clock::time_point when, int64_t count);
  // The count's growth per second from the oldest sample kept to the newest;
  // 0 with fewer than two samples, or when the count did not grow.
  double PerSecond() const;

 private:
  Clock::duration span_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// What a progress line shows.
struct ProgressFigures {
  // Bytes pass through this process; otherwise only objects are counted
  // (copies on the service, deletions), and the rate is in objects.
  bool count_bytes = true;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  int64_t objects_done = 0;
  int64_t objects_total = 0;
  bool totals_final = false;  // false: the totals are still growing
  double rate = 0;            // per second: bytes, or objects without count_bytes
  // The bandwidth the run is held to, bytes a second each way; 0: none.
  int64_t limit_up = 0;
  int64_t limit_down = 0;
};

// The progress line of figures in at most width - 1 columns (the last
// column stays free so that the terminal never wraps the line):
//
//   "12.0 MiB / 256.0 MiB  3/10 objects  4.0 MiB/s  1m01s left"
//
// With a bandwidth limit the rate names it: "4.0 MiB/s (limit 4.0 MiB/s)",
// or for limits that differ "(limit 8.0 MiB/s up, 2.0 MiB/s down)", a way
// without one left out. A total that may still grow ends with "+"
// ("3/10+ objects"); the objects
// are shown when more than one is planned or counting is by objects; the
// time left only once the totals are final and the rate is above zero. When
// the line is too wide, the rate goes first, then the time left, then the
// objects; what remains is cut at the width. Empty for a width below 2.
std::string ProgressLine(const ProgressFigures& figures, int width);

}  // namespace lumo

#endif  // LUMO_PLATFORM_PROGRESS_PROGRESS_LINE_H_
