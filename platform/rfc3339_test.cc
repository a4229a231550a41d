// Tests of RFC 3339 reading and writing.
#include "platform/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lumo {
namespace {

// Checks parsing and writing as a round trip, then the refused texts, the zero time and the local
// offset. The round trip compares the parsed value with independent numbers before it compares
// text, so that matching errors in the two directions cannot hide each other. The local-offset
// test switches zones through ScopedTz, which changes the environment of the whole process while
// it lives.
TEST(Rfc3339Test, ParsesInstantAndOffsetAndWritesThemBack) {
  // Epoch seconds computed independently (date -u -d ... +%s).
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
    // Differs from the input where the writer normalizes: trailing zeros of the fraction go, and
    // "+00:00" becomes "Z".
    const char* written;
  } cases[] = {
      {"2016-10-21T09:05:33Z", 1477040733, 0, 0, "2016-10-21T09:05:33Z"},
      {"2026-12-15T08:45:01.123456789+01:00", 1797320701, 123456789, 3600,
       "2026-12-15T08:45:01.123456789+01:00"},
      {"2024-02-29T23:59:59.5-07:30", 1709278199, 500000000, -27000, "2024-02-29T23:59:59.5-07:30"},
      {"2016-10-21T09:05:33.120000000Z", 1477040733, 120000000, 0, "2016-10-21T09:05:33.12Z"},
      {"2016-10-21T09:05:33.000Z", 1477040733, 0, 0, "2016-10-21T09:05:33Z"},
      {"2016-10-21T09:05:33+00:00", 1477040733, 0, 0, "2016-10-21T09:05:33Z"},
      {"2016-10-21T09:05:33.000000001Z", 1477040733, 1, 0, "2016-10-21T09:05:33.000000001Z"},
      {"2000-03-01T00:00:00+14:00", 951818400, 0, 50400, "2000-03-01T00:00:00+14:00"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Result<Timestamp> got = ParseRfc3339(c.in);
    // An assertion rather than an expectation, so a failed parse ends the test before its value is
    // used.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error.message();
    EXPECT_EQ(got.value, Timestamp(c.unix_seconds, c.nanos, c.offset)) << c.in;
    EXPECT_EQ(got.value.FormatRfc3339Nano(), c.written) << c.in;
  }
}

// Covers wrong separators and letter case, missing or extra digits, out-of-range fields and text
// around the time. 1900 is no leap year, being divisible by 100 but not by 400, and a seconds
// field of 60 is refused even though leap seconds are written that way.
TEST(Rfc3339Test, RefusesEverythingElse) {
  for (const char* in : {
           "",
           "null",
           "2016-10-21 09:05:33Z",
           "2016-10-21t09:05:33Z",
           "2016-10-21T09:05:33",
           "2016-10-21T09:05:33z",
           "2016-10-21T09:05:33.Z",
           "2016-10-21T09:05:33.1234567890Z",
           "2016-10-21T09:05Z",
           "2016-1-21T09:05:33Z",
           "16-10-21T09:05:33Z",
           "2016-00-21T09:05:33Z",
           "2016-13-21T09:05:33Z",
           "2016-10-00T09:05:33Z",
           "2016-04-31T09:05:33Z",
           "2023-02-29T09:05:33Z",
           "1900-02-29T09:05:33Z",
           "2016-10-21T24:00:00Z",
           "2016-10-21T09:60:33Z",
           "2016-10-21T09:05:60Z",
           "2016-10-21T09:05:33+24:00",
           "2016-10-21T09:05:33+01:60",
           "2016-10-21T09:05:33+0100",
           "2016-10-21T09:05:33+01",
           "2016-10-21T09:05:33Z ",
           " 2016-10-21T09:05:33Z",
           "2016-10-21T09:05:33+01:00x",
           "2016-1a-21T09:05:33Z",
       }) {
    Result<Timestamp> got = ParseRfc3339(in);
    EXPECT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error.message(), "\"" + std::string(in) + "\" is not an RFC 3339 time") << in;
  }
}

TEST(Rfc3339Test, ZeroTime) {
  EXPECT_TRUE(Timestamp().IsZero());
  EXPECT_EQ(Timestamp().FormatRfc3339Nano(), "0001-01-01T00:00:00Z");
  // 01:00 at one hour east is midnight UTC, the zero instant; the offset does not matter to
  // IsZero, though it does to operator==.
  EXPECT_TRUE(ParseRfc3339("0001-01-01T01:00:00+01:00").value.IsZero());
  EXPECT_FALSE(ParseRfc3339("0001-01-01T00:00:00.000000001Z").value.IsZero());
  // The Unix epoch is not the zero time.
  EXPECT_FALSE(Timestamp(0, 0, 0).IsZero());
}

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to notice a changed TZ by itself, so the new zone is loaded
    // here.
    tzset();
  }
  ~ScopedTz() {
    // A variable that was unset must be removed again; setting it to an empty string would be a
    // different state.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339Test, NowAndTimePointsTakeTheLocalOffset) {
  struct Case {
    // POSIX zone strings count hours west of UTC as positive, the reverse of utc_offset: "XYZ-3"
    // lies three hours east, and "ABC+5:30" five and a half hours west.
    const char* tz;
    int32_t offset;
  } cases[] = {{"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"ABC+5:30", -(5 * 3600 + 30 * 60)}};
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    // The clock Now reads: time() may lag it by a tick around a second's end.
    auto seconds = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Now cannot be compared with a fixed value, so it is bracketed by two readings of the same
    // clock.
    const int64_t before = seconds();
    const Timestamp now = Timestamp::Now();
    const int64_t after = seconds();
    EXPECT_EQ(now.utc_offset(), c.offset) << c.tz;
    EXPECT_GE(now.unix_seconds(), before) << c.tz;
    EXPECT_LE(now.unix_seconds(), after) << c.tz;

    // A fixed instant allows the whole value to be compared, nanoseconds included.
    const auto when =
        std::chrono::system_clock::from_time_t(1477040733) + std::chrono::nanoseconds(5000);
    const Timestamp fixed = Timestamp::FromTimePoint(when);
    EXPECT_EQ(fixed, Timestamp(1477040733, 5000, c.offset)) << c.tz;
  }
  // 09:05:33 UTC must be written as 12:05:33 with the offset attached.
  ScopedTz tz("XYZ-3");
  EXPECT_EQ(Timestamp::FromTimePoint(std::chrono::system_clock::from_time_t(1477040733))
                .FormatRfc3339Nano(),
            "2016-10-21T12:05:33+03:00");
}

}  // namespace
}  // namespace lumo
