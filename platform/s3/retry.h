// How a failed request is tried again: how many attempts, how long to wait
// before each, and the pace of requests that a throttling service admits.
#ifndef LUMO_PLATFORM_S3_RETRY_H_
#define LUMO_PLATFORM_S3_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/credentials.h"
#include "platform/thread_annotations.h"

namespace lumo::s3 {

// Attempts in all for a request when AWS_MAX_ATTEMPTS is not set.
inline constexpr int kDefaultMaxAttempts = 5;
// The most AWS_MAX_ATTEMPTS may ask for: beyond it a dead service would keep
// a command alive for hours.
inline constexpr int kMostMaxAttempts = 100;

// Attempts in all from AWS_MAX_ATTEMPTS (1 means no retry), or
// kDefaultMaxAttempts when it is unset; any other text is an error naming
// the variable and what it takes.
Result<int> MaxAttemptsFromEnv(const EnvGetter& getenv);

// The first retry waits up to kBackoffBase, each further one up to twice the
// one before, never above kBackoffCap.
inline constexpr std::chrono::milliseconds kBackoffBase{100};
// A refusal to serve (throttled) waits from a larger base: the run's pace
// comes down one refusal at a time, and a request refused while it does must
// not spend its attempts before the pace has reached the service's.
inline constexpr std::chrono::milliseconds kThrottledBackoffBase{500};
inline constexpr std::chrono::milliseconds kBackoffCap{20000};

// The wait before retry number `retry` (1 for the first): "full jitter", a
// uniform share `unit` (in [0, 1)) of min(cap, base * 2^(retry - 1)), so that
// clients refused together do not come back together.
std::chrono::milliseconds BackoffDelay(int retry, double unit,
                                       std::chrono::milliseconds base = kBackoffBase,
                                       std::chrono::milliseconds cap = kBackoffCap);

// The wait a Retry-After header asks for (delta-seconds or an HTTP date,
// measured from now), at most kBackoffCap; nullopt when the value is neither.
std::optional<std::chrono::milliseconds> RetryAfterDelay(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// A uniform number in [0, 1) for the jitter, from a generator seeded once a
// process; thread-safe.
double JitterUnit();

// Sleeps for delay in short steps, returning early once an interrupt was
// requested (true then).
bool SleepUnlessInterrupted(std::chrono::steady_clock::duration delay);

// The time that retries and the pace of a run read and spend: the clock,
// the sleep (returning true when interrupted) and the jitter. Tests give
// their own, so that a backoff passes without waiting.
struct RetryTiming {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<bool(std::chrono::steady_clock::duration)> sleep = SleepUnlessInterrupted;
  std::function<double()> jitter = JitterUnit;
};

// The pace at which the requests of a run start, shared by every connection
// of the run. Unlimited until the service throttles; then a token rate:
// requests start at most `rate` a second, evenly spaced.
//
// A throttling reply sets the rate just below the rate the service admitted
// over the last second (the successes it answered), so the run settles at
// the service's own pace in one step instead of halving its way down; only
// requests started after the last decrease can lower it again, so a volley
// of refusals of requests sent together counts once. Each admitted request
// raises the rate by a twentieth of itself a second (at least one request a
// second more each second), probing for more; once no refusal came for ten
// seconds and the rate is far above what the run asks for, pacing ends.
//
// Why a rate and not a number of requests in flight: on a short link one
// connection alone sends more requests a second than a busy service admits,
// so no bound on requests in flight can bring a run down to the service's
// rate; a bound on the rate does, and bounds requests in flight with it.
class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock and the sleep are injectable for tests.
  explicit RequestPacer(std::function<Clock::time_point()> now = Clock::now,
                        std::function<bool(Clock::duration)> sleep = SleepUnlessInterrupted);

  // Waits until a request may start; returns its start time, the ticket for
  // OnThrottled. Returns at once when interrupted.
  Clock::time_point Acquire() EXCLUDES(mu_);
  // The service admitted a request (any reply that is not a refusal to
  // serve, errors included).
  void OnAdmitted() EXCLUDES(mu_);
  // The service refused the request started at `started` as throttled.
  void OnThrottled(Clock::time_point started) EXCLUDES(mu_);
  // Requests a second now; 0 while unlimited.
  double rate() const EXCLUDES(mu_);

  // The rate never goes below this, so a run always moves.
  static constexpr double kMinRate = 1.0;
  // A throttled run sets its rate to this share of the admitted rate.
  static constexpr double kDecrease = 0.9;

 private:
  // Successes in the last second, per tenth of a second.
  static constexpr int kSlots = 10;
  double AdmittedRateLocked(Clock::time_point now) REQUIRES(mu_);
  void AdvanceSlotsLocked(Clock::time_point now) REQUIRES(mu_);

  std::function<Clock::time_point()> now_;
  std::function<bool(Clock::duration)> sleep_;
  mutable Mutex mu_;
  double rate_ GUARDED_BY(mu_) = 0;                 // 0: unlimited
  Clock::time_point next_start_ GUARDED_BY(mu_){};  // when the next paced request may start
  Clock::time_point last_decrease_ GUARDED_BY(mu_){};
  Clock::time_point first_event_ GUARDED_BY(mu_){};  // of the measurement; epoch until the first
  Clock::time_point slot_start_ GUARDED_BY(mu_){};   // start of the current slot
  int slot_ GUARDED_BY(mu_) = 0;
  int64_t admitted_[kSlots] GUARDED_BY(mu_) = {};
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_RETRY_H_
