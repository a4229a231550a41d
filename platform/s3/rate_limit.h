// A bandwidth limit shared by every connection of a run, and the flag value
// that sets it.
#ifndef LUMO_PLATFORM_S3_RATE_LIMIT_H_
#define LUMO_PLATFORM_S3_RATE_LIMIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace lumo::s3 {

// Bytes a second each way; 0 is no limit.
struct Rates {
  int64_t up = 0;
  int64_t down = 0;
  bool operator==(const Rates&) const = default;
};

// A rate as a flag gives it: a whole or decimal number of bytes a second
// with an optional unit (K, M, G of 1,024s, with or without "iB" or "B",
// any case), or "UP:DOWN" for each way; "0" or "" is no limit. A malformed
// value is an error that quotes it.
Result<Rates> ParseRates(std::string_view text);

// Holds the bytes of one way to a rate over every connection that takes from
// it: a connection takes each piece of body before it moves and is held back
// until the piece fits. At most a sixteenth of a second's worth (and one
// piece) moves above the rate at any instant, so the sum of all connections
// holds over any window. Called from any thread.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // now and sleep default to the steady clock and this_thread::sleep_for.
  explicit RateLimit(int64_t bytes_per_second, std::function<Clock::time_point()> now = Clock::now,
                     std::function<void(Clock::duration)> sleep = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  int64_t rate() const { return rate_; }
  // Returns once n more bytes fit in the rate (at once when they do now).
  void Take(int64_t n) EXCLUDES(mu_) { Count(n, true); }
  // The receive buffer of a connection that receives under this limit: a
  // 256th of a second's worth, 16 KiB to 1 MiB. What it and its reader's
  // piece of the same size hold arrives before it is taken, ahead of the
  // limit; OpenReceiver counts it in advance.
  int64_t ReceiveWindow() const;
  // Counts what a connection opened to receive may hold before its bytes are
  // taken (twice ReceiveWindow), so that the bytes the kernels let in ahead
  // of their turn count too and no window sees the sum of all buffers above
  // the rate (the first one least of all). Returns at once: the wait falls
  // on the next Take, so that a connection opening is never held up (its
  // connect timeout runs meanwhile).
  void OpenReceiver() EXCLUDES(mu_) { Count(2 * ReceiveWindow(), false); }

 private:
  // Counts n bytes, and with wait returns only once they fit in the rate.
  void Count(int64_t n, bool wait) EXCLUDES(mu_);

  const int64_t rate_;
  const std::function<Clock::time_point()> now_;
  const std::function<void(Clock::duration)> sleep_;
  Mutex mu_;
  // The instant by which every byte taken so far has been earned.
  Clock::time_point earned_ GUARDED_BY(mu_){};
};

// The limits of a run, one for each way (nullptr: none), shared by the
// transports of every connection of a client. Set before the run's transfers
// start, read by them after.
struct Bandwidth {
  std::unique_ptr<RateLimit> up, down;
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_RATE_LIMIT_H_
