// A bandwidth limit shared by every connection of a run.
#include "platform/s3/rate_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace lumo::s3 {

namespace {

// Parses one side of the value; whole is the full flag text, used only so that errors quote what
// was typed.
Result<int64_t> ParseRate(std::string_view whole, std::string_view text) {
  const auto bad = [whole] {
    return Error::WithCode(
        fmt::format("invalid rate \"{}\": give bytes a second such as 512K, 4M or 10MiB, or "
                    "UP:DOWN",
                    whole),
        "InvalidParameter", 0);
  };
  if (text.empty()) return int64_t{0};
  size_t digits = 0;
  // Stopping at the first other character keeps signs and exponents away from from_chars: "1e30"
  // leaves "e30" as its unit and is refused.
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
    ++digits;
  }
  double number = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + digits, number);
  if (digits == 0 || ec != std::errc() || at != text.data() + digits) return bad();
  std::string unit = AsciiLower(text.substr(digits));
  // "ib" must be tested before "b", or "mib" would become "mi" and be refused.
  if (unit.ends_with("ib")) {
    unit.resize(unit.size() - 2);
  } else if (unit.size() > 1 && unit.ends_with("b")) {
    unit.resize(unit.size() - 1);
  } else if (unit == "b") {
    unit.clear();
  }
  double scale = 1;
  if (unit == "k") {
    scale = 1024.0;
  } else if (unit == "m") {
    scale = 1024.0 * 1024;
  } else if (unit == "g") {
    scale = 1024.0 * 1024 * 1024;
  } else if (!unit.empty()) {
    return bad();
  }
  const double bytes = std::round(number * scale);
  // The upper bound keeps the cast in range. A positive rate that rounds to 0 is refused because 0
  // means no limit.
  if (!std::isfinite(bytes) || bytes > 1e15 || (number > 0 && bytes < 1)) return bad();
  return static_cast<int64_t>(bytes);
}

}  // namespace

Result<Rates> ParseRates(std::string_view text) {
  const size_t colon = text.find(':');
  Result<int64_t> up = ParseRate(text, text.substr(0, colon));
  if (up.error) return up.error;
  if (colon == std::string_view::npos) return Rates{up.value, up.value};
  // Only the first colon splits, so "1M:2M:3M" leaves "2M:3M" here, whose unit is invalid.
  Result<int64_t> down = ParseRate(text, text.substr(colon + 1));
  if (down.error) return down.error;
  return Rates{up.value, down.value};
}

// The rate is raised to at least 1 because Count divides by it.
RateLimit::RateLimit(int64_t bytes_per_second, std::function<Clock::time_point()> now,
                     std::function<void(Clock::duration)> sleep)
    : rate_(bytes_per_second < 1 ? 1 : bytes_per_second),
      now_(std::move(now)),
      sleep_(sleep ? std::move(sleep) : [](Clock::duration d) { std::this_thread::sleep_for(d); }) {
}

int64_t RateLimit::ReceiveWindow() const {
  return std::clamp<int64_t>(rate_ / 256, int64_t{16} << 10, int64_t{1} << 20);
}

// Each call pushes earned_ on by the time its bytes cost, then waits until a burst before that
// instant. On an idle 1 MiB/s limit, 1 MiB costs 1 s and sleeps 937.5 ms.
void RateLimit::Count(int64_t n, bool wait) {
  const auto burst = std::chrono::nanoseconds(1000000000 / 16);
  // Computed in double since n * 1e9 would overflow int64_t beyond about 9.2 GB.
  const auto cost = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_)));
  const Clock::time_point now = now_();
  Clock::time_point due;
  {
    MutexLock lock(mu_);
    // An idle limit keeps no more credit than the burst.
    if (earned_ < now) earned_ = now;
    earned_ += cost;
    due = earned_ - burst;
  }
  // Sleeps after the lock is released, so other threads can book their turns meanwhile. Without
  // wait the cost stays in earned_ and delays later calls.
  if (wait && due > now) sleep_(due - now);
}

}  // namespace lumo::s3
