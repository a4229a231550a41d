// Attempts, backoff, Retry-After and the pace of a throttled run.
#include "platform/s3/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include "platform/interrupt.h"
#include "platform/s3/replies.h"
#include "platform/text.h"

namespace lumo::s3 {

Result<int> MaxAttemptsFromEnv(const EnvGetter& getenv) {
  const std::optional<std::string> text = getenv("AWS_MAX_ATTEMPTS");
  if (!text) return kDefaultMaxAttempts;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end || value < 1 || value > kMostMaxAttempts) {
    return Error::New(fmt::format(
        "AWS_MAX_ATTEMPTS=\"{}\": the attempts a request may take in all must be a whole "
        "number from 1 (no retry) to {}",
        EscapeControls(*text), kMostMaxAttempts));
  }
  return value;
}

std::chrono::milliseconds BackoffDelay(int retry, double unit, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap) {
  int64_t ceiling = base.count();
  for (int i = 1; i < retry && ceiling < cap.count(); ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap.count());
  unit = std::clamp(unit, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(unit * static_cast<double>(ceiling)));
}

std::optional<std::chrono::milliseconds> RetryAfterDelay(
    std::string_view value, std::chrono::system_clock::time_point now) {
  value = TrimAsciiSpace(value);
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && ptr == value.data() + value.size()) {
    if (seconds < 0) return std::nullopt;
    return std::min<std::chrono::milliseconds>(
        std::chrono::seconds(std::min<int64_t>(seconds, 86400)), kBackoffCap);
  }
  const std::optional<Time> when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(when->unix_seconds));
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  return std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), kBackoffCap);
}

namespace {

// The generator of the jitter, seeded once a process.
struct Jitter {
  Mutex mu;
  std::mt19937_64 generator GUARDED_BY(mu){std::random_device{}()};
};

}  // namespace

double JitterUnit() {
  static Jitter* const jitter = new Jitter();
  MutexLock lock(jitter->mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(jitter->generator);
}

bool SleepUnlessInterrupted(std::chrono::steady_clock::duration delay) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (InterruptRequested()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
  }
}

RequestPacer::RequestPacer(std::function<Clock::time_point()> now,
                           std::function<bool(Clock::duration)> sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)) {}

RequestPacer::Clock::time_point RequestPacer::Acquire() {
  Clock::time_point start;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = now_();
    if (rate_ <= 0) return now;
    start = std::max(now, next_start_);
    next_start_ = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(1.0 / rate_));
    if (start <= now) return now;
  }
  sleep_(start - now_());
  return start;
}

void RequestPacer::AdvanceSlotsLocked(Clock::time_point now) {
  constexpr auto kSlot = std::chrono::milliseconds(100);
  if (first_event_ == Clock::time_point{}) {
    first_event_ = now;
    slot_start_ = now;
    return;
  }
  // Empties the slots that the time since the last event passed over.
  for (int moved = 0; now - slot_start_ >= kSlot && moved <= kSlots; ++moved) {
    slot_ = (slot_ + 1) % kSlots;
    admitted_[slot_] = 0;
    slot_start_ += kSlot;
  }
  if (now - slot_start_ >= kSlot) slot_start_ = now;  // idle longer than the window
}

double RequestPacer::AdmittedRateLocked(Clock::time_point now) {
  AdvanceSlotsLocked(now);
  int64_t total = 0;
  for (int64_t n : admitted_) total += n;
  // Over the last second, or over the time since the first event when
  // shorter (but at least a tenth of a second, so a first few replies do not
  // read as a huge rate).
  const double span = std::clamp(std::chrono::duration<double>(now - first_event_).count(), 0.1,
                                 static_cast<double>(kSlots) / 10.0);
  return static_cast<double>(total) / span;
}

void RequestPacer::OnAdmitted() {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  AdvanceSlotsLocked(now);
  ++admitted_[slot_];
  if (rate_ <= 0) return;
  // A twentieth of the rate a second, spread over the rate's requests.
  rate_ += std::max(1.0, rate_ / 20.0) / rate_;
  // No refusal for a while and the rate far above what the run asks of the
  // service: calm again. (A service that answers slowly also admits little,
  // so a low admitted rate alone is no sign of calm.)
  constexpr double kFreeAbove = 4.0;
  constexpr auto kCalm = std::chrono::seconds(10);
  if (now - last_decrease_ >= kCalm &&
      rate_ > kFreeAbove * std::max(AdmittedRateLocked(now), 10.0)) {
    rate_ = 0;
  }
}

void RequestPacer::OnThrottled(Clock::time_point started) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  if (rate_ > 0 && started < last_decrease_) return;  // sent before the last decrease
  const double admitted = AdmittedRateLocked(now);
  double next = kDecrease * admitted;
  // Never up, and at most halved at once when the service admitted next to
  // nothing while it was measured.
  if (rate_ > 0) next = std::clamp(next, rate_ / 2, rate_ * kDecrease);
  rate_ = std::max(kMinRate, next);
  last_decrease_ = now;
  next_start_ = std::max(next_start_, now);
}

double RequestPacer::rate() const {
  MutexLock lock(mu_);
  return rate_;
}

}  // namespace lumo::s3
