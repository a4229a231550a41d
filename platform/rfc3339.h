// Points in time with their UTC offset, read and written as RFC 3339 texts.
#ifndef LUMO_PLATFORM_RFC3339_H_
#define LUMO_PLATFORM_RFC3339_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumo {

// An instant (seconds since the Unix epoch plus nanoseconds) together with the
// UTC offset of the zone it is shown in. The default value is the zero time,
// 0001-01-01T00:00:00Z.
class Timestamp {
 public:
  // Seconds from the Unix epoch to the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Timestamp() = default;
  // nanos must be in [0, 1e9); utc_offset is in seconds east of UTC.
  Timestamp(int64_t unix_seconds, int32_t nanos, int32_t utc_offset)
      : unix_seconds_(unix_seconds), nanos_(nanos), utc_offset_(utc_offset) {}

  // The current time in the local zone (offset from localtime_r).
  static Timestamp Now();
  // The given instant in the local zone in force at that instant.
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point when);

  // True for the zero instant, whatever the offset.
  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  int64_t unix_seconds() const { return unix_seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t utc_offset() const { return utc_offset_; }

  // The time in its own offset: "YYYY-MM-DDTHH:MM:SS", then "." and up to
  // nine fraction digits without trailing zeros (nothing when the fraction is
  // zero), then "Z" for offset 0 or "+HH:MM"/"-HH:MM".
  std::string FormatRfc3339Nano() const;

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t utc_offset_ = 0;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.F]Z" or with "+HH:MM"/"-HH:MM" in place of "Z",
// where F is 1 to 9 digits; the result keeps the written offset. Anything
// else, out-of-range fields included, is an error.
Result<Timestamp> ParseRfc3339(std::string_view text);

}  // namespace lumo

#endif  // LUMO_PLATFORM_RFC3339_H_
