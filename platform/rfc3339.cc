// RFC 3339 reading and writing of Timestamp values.
#include "platform/rfc3339.h"

#include <fmt/format.h>

#include <ctime>

namespace lumo {
namespace {

// Converts between RFC 3339 text and Timestamp with its own calendar arithmetic, taking only the
// local offset from the C library. ParseRfc3339 reads fields at fixed positions, turns the date
// into a day count and subtracts the offset to reach UTC; FormatRfc3339Nano adds the offset and
// reverses the steps. Both date conversions count years from March, which puts the leap day at the
// end of the year.
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity where plain division truncates toward zero. Second -1 thus falls
// on day -1 at 86399 s into the day, not on day 0 at a negative time.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February belong to the previous March-based year.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March, plus the day: for May, (153 * 2 + 2) / 5 = 61,
  // which is March's 31 and April's 30.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and the last constant moves day 0 to 1970-01-01. That
  // date has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The proleptic Gregorian date that is the given number of days from 1970-01-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing. Day 1460, the leap day that closes the
  // fourth year, gives 1459 / 365 = 3 and so stays in year 3, counted from 0.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at pos; false when any of them is not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// A position past the end gives false, so callers can probe without checking the length.
bool At(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point when) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Flooring keeps nanos in [0, 1e9) before the epoch too: -1 ns becomes second -1 with 999999999
  // ns.
  const int64_t secs = FloorDiv(ns, 1000000000);
  const auto nanos = static_cast<int32_t>(ns - secs * 1000000000);
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  int32_t offset = 0;
  // If the conversion fails, the offset stays 0 and the time is shown in UTC.
  if (localtime_r(&t, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return Timestamp(secs, nanos, offset);
}

std::string Timestamp::FormatRfc3339Nano() const {
  const int64_t local = unix_seconds_ + utc_offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t in_day = local - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (nanos_ != 0) {
    std::string fraction = fmt::format("{:09}", nanos_);
    // Padding to nine digits keeps the leading zeros that give the fraction its value; 120000000
    // ends up as "12", and 1 as "000000001".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (utc_offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t abs = utc_offset_ < 0 ? -utc_offset_ : utc_offset_;
    out += fmt::format("{}{:02}:{:02}", utc_offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Timestamp> ParseRfc3339(std::string_view text) {
  const auto bad = [text] {
    return Result<Timestamp>(Error::New(fmt::format("\"{}\" is not an RFC 3339 time", text)));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || !At(text, 4, '-') || !Digits(text, 5, 2, &month) ||
      !At(text, 7, '-') || !Digits(text, 8, 2, &day) || !At(text, 10, 'T') ||
      !Digits(text, 11, 2, &hour) || !At(text, 13, ':') || !Digits(text, 14, 2, &minute) ||
      !At(text, 16, ':') || !Digits(text, 17, 2, &second)) {
    return bad();
  }
  // The month is tested before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (At(text, pos, '.')) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits at most also keeps nanos within int32_t.
      if (++digits > 9) return bad();
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (At(text, pos, 'Z')) {
    ++pos;
  } else if (At(text, pos, '+') || At(text, pos, '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || !At(text, pos + 3, ':') ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != text.size()) return bad();
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                        int64_t{minute} * 60 + second;
  return Timestamp(local - offset, nanos, offset);
}

}  // namespace lumo
