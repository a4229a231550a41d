// The text of a progress line.
#include "platform/progress/progress_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace lumo {

// Builds the text of a progress line from plain figures, with no clock or terminal of its own.
// ProgressLine collects the parts in display order, formats sizes with BinarySize and the time
// left with ShortDuration, then drops or cuts parts until the line fits. RateWindow is separate:
// its caller feeds it counts and passes the resulting rate in through ProgressFigures.
std::string BinarySize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", std::max<int64_t>(bytes, 0));
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  for (;;) {
    const bool last = unit + 1 == std::size(kUnits);
    // Decided on the printed digits, so that 1023.96 KiB shows as 1.0 MiB.
    std::string digits = fmt::format("{:.1f}", value);
    if (last || (value < 1024 && digits != "1024.0")) {
      return digits + " " + kUnits[unit];
    }
    value /= 1024;
    ++unit;
  }
}

std::string ShortDuration(double seconds) {
  if (!(seconds > 0)) return "0s";  // also NaN
  // The cap keeps infinity and huge values within int64_t for the cast. Rounding up comes before
  // the unit is chosen, so 59.5 becomes 60 and prints as "1m00s", not "60s".
  const auto s = static_cast<int64_t>(std::ceil(std::min(seconds, 1e9)));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // Rounds up to whole minutes: 7322 s gives 7381 / 60 = 123 minutes, "2h03m".
  const int64_t minutes = (s + 59) / 60;
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

// Calls must come in time order, since only the front is checked for age. The front goes once the
// second sample is itself at or before the span's start; two samples stay even after a long gap.
void RateWindow::Add(Clock::time_point when, int64_t count) {
  samples_.emplace_back(when, count);
  while (samples_.size() > 2 && samples_[1].first <= when - span_) samples_.pop_front();
}

double RateWindow::PerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& [first_at, first] = samples_.front();
  const auto& [last_at, last] = samples_.back();
  const double seconds = std::chrono::duration<double>(last_at - first_at).count();
  if (seconds <= 0 || last <= first) return 0;
  return static_cast<double>(last - first) / seconds;
}

std::string ProgressLine(const ProgressFigures& f, int width) {
  if (width < 2) return "";
  const size_t room = static_cast<size_t>(width) - 1;
  const char* more = f.totals_final ? "" : "+";
  // Once the totals are final, a count past its total (the rest of a buffer
  // that a download stopped inside) shows as the total.
  auto done_of = [&f](int64_t done, int64_t total) {
    return f.totals_final ? std::min(done, total) : done;
  };
  const int64_t bytes_done = done_of(f.bytes_done, f.bytes_total);
  const int64_t objects_done = done_of(f.objects_done, f.objects_total);

  // The parts in the order shown, each with its rank in the order they go
  // when the line is too wide (0: never).
  struct Part {
    std::string text;
    int drop_rank;
  };
  std::vector<Part> parts;
  if (f.count_bytes) {
    std::string bytes = BinarySize(bytes_done);
    // While nothing is planned yet the total is left out; a final total of 0 is still shown.
    if (f.bytes_total > 0 || f.totals_final) {
      bytes += " / " + BinarySize(f.bytes_total) + more;
    }
    parts.push_back({std::move(bytes), 0});
  }
  if (!f.count_bytes || f.objects_total > 1 || objects_done > 1) {
    const bool one = f.objects_total == 1 && f.totals_final;
    parts.push_back(
        {fmt::format("{}/{}{} {}", objects_done, f.objects_total, more, one ? "object" : "objects"),
         f.count_bytes ? 3 : 0});
  }
  // NaN, infinity and negative rates become 0 here, since llround and the division for the time
  // left need a finite, positive value.
  const double rate = std::isfinite(f.rate) && f.rate > 0 ? f.rate : 0;
  if (f.count_bytes) {
    std::string text = BinarySize(std::llround(rate)) + "/s";
    if (f.limit_up > 0 || f.limit_down > 0) {
      const auto per_second = [](int64_t bytes) { return BinarySize(bytes) + "/s"; };
      if (f.limit_up == f.limit_down) {
        text += " (limit " + per_second(f.limit_up) + ")";
      } else {
        std::string ways;
        if (f.limit_up > 0) ways = per_second(f.limit_up) + " up";
        if (f.limit_down > 0)
          ways += (ways.empty() ? "" : ", ") + per_second(f.limit_down) + " down";
        text += " (limit " + ways + ")";
      }
    }
    parts.push_back({std::move(text), 1});
  } else {
    parts.push_back({fmt::format("{:.1f} objects/s", rate), 1});
  }
  // Uses the capped count, so with final totals this is not negative. For 12 of 256 MiB at 4
  // MiB/s, 244 / 4 = 61 s gives "1m01s left".
  const int64_t left = f.count_bytes ? f.bytes_total - bytes_done : f.objects_total - objects_done;
  if (f.totals_final && rate > 0 && left > 0) {
    parts.push_back({ShortDuration(static_cast<double>(left) / rate) + " left", 2});
  }

  auto join = [&parts] {
    std::string line;
    for (const Part& p : parts) {
      if (!line.empty()) line += "  ";
      line += p.text;
    }
    return line;
  };
  std::string line = join();
  // Stops as soon as the line fits. Ranks start at 1, so parts of rank 0 stay, and a rank with no
  // part changes nothing.
  for (int rank = 1; line.size() > room && rank <= 3; ++rank) {
    std::erase_if(parts, [rank](const Part& p) { return p.drop_rank == rank; });
    line = join();
  }
  // The text is ASCII, so cutting at a byte is cutting at a column.
  if (line.size() > room) line.resize(room);
  return line;
}

}  // namespace lumo
