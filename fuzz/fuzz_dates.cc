// Fuzzes ParseRfc3339, ParseIsoTime and ParseHttpDate, with round trips through the writers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/error.h"
#include "platform/rfc3339.h"
#include "platform/s3/records.h"
#include "platform/s3/replies.h"

namespace lumo::fuzz {
namespace {

// First and last second of the years 0000 to 9999 in UTC, the years the
// four-digit date forms can write.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;
// The widest offset is 23:59, that is 82800 + 3540 = 86340 seconds either way.
constexpr int32_t kMaxOffset = 23 * 3600 + 59 * 60;

std::string Describe(const s3::Time& t) {
  return std::to_string(t.unix_seconds) + "s+" + std::to_string(t.nanos) + "ns";
}

// Runs two readers on the same text: they must agree on whether it is a date and on the instant,
// so a difference between them shows without knowing the right answer.
void CheckRfc3339(std::string_view text) {
  const Result<Timestamp> r = ParseRfc3339(text);
  const std::optional<s3::Time> iso = s3::ParseIsoTime(text);
  FUZZ_CHECK(r.ok() == iso.has_value(), "ParseIsoTime and ParseRfc3339 disagree on " + Show(text));
  if (!r.ok()) {
    FUZZ_CHECK(!r.error.message().empty(), "an RFC 3339 error without a text");
    return;
  }
  const Timestamp& t = r.value;
  FUZZ_CHECK(iso->unix_seconds == t.unix_seconds() && iso->nanos == t.nanos(),
             "ParseIsoTime read another instant from " + Show(text));
  FUZZ_CHECK(t.nanos() >= 0 && t.nanos() < 1000000000, "nanos of " + Show(text));
  // The remainder is 0 for negative whole minutes too: -05:30 is -19800 seconds, which is -330
  // minutes.
  FUZZ_CHECK(
      t.utc_offset() >= -kMaxOffset && t.utc_offset() <= kMaxOffset && t.utc_offset() % 60 == 0,
      "offset " + std::to_string(t.utc_offset()) + " from " + Show(text));

  // Written in its own offset it reads back as the same instant and offset.
  const std::string written = t.FormatRfc3339Nano();
  const Result<Timestamp> back = ParseRfc3339(written);
  FUZZ_CHECK(back.ok() && back.value == t,
             Show(text) + " was written as " + Show(written) + ", which reads back otherwise");

  // In UTC too, where the year stays within four digits.
  if (iso->unix_seconds >= kFirstSecond && iso->unix_seconds <= kLastSecond) {
    // An offset can push an accepted date out of the range: 0000-01-01T00:00:00+01:00 lies 3600
    // seconds before kFirstSecond and skips this round trip.
    const std::string utc = s3::FormatTime(*iso);
    const std::optional<s3::Time> again = s3::ParseIsoTime(utc);
    FUZZ_CHECK(again && *again == *iso,
               Describe(*iso) + " was written as " + Show(utc) + ", which reads back otherwise");
    FUZZ_CHECK(utc.ends_with('Z'), "FormatTime wrote " + Show(utc));
  }
}

// The instant as an HTTP date.
std::string HttpDate(int64_t unix_seconds) {
  // Both tables follow the numbering of std::tm, where weekday 0 is Sunday and month 0 is January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  // The caller has to pass a second between kFirstSecond and kLastSecond; the result is not
  // checked here, and the year is written in four digits.
  gmtime_r(&t, &tm);
  char buf[64];
  // Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, with tm_year 70 counted from
  // 1900.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Refused text is no failure in itself. Accepted text is rewritten in the single form of HttpDate,
// so whatever form it had, the instant must survive.
void CheckHttpDate(std::string_view text) {
  const std::optional<s3::Time> t = s3::ParseHttpDate(text);
  if (t) {
    FUZZ_CHECK(t->nanos == 0, "an HTTP date with a fraction: " + Show(text));
    if (t->unix_seconds >= kFirstSecond && t->unix_seconds <= kLastSecond) {
      const std::string written = HttpDate(t->unix_seconds);
      const std::optional<s3::Time> back = s3::ParseHttpDate(written);
      FUZZ_CHECK(back && *back == *t, Show(text) + " read as " + Describe(*t) + "; " +
                                          Show(written) + " reads back otherwise");
    }
  }

  // A reply's date headers are read with the same reader.
  s3::GetObjectOutput out;
  out.meta.status_code = 200;
  // The two names differ in letter case, so both fields are filled only if header lookup ignores
  // case.
  out.meta.headers = {{"last-modified", std::string(text)}, {"Expires", std::string(text)}};
  s3::DecodeHeaders(&out);
  // This covers bad dates as well: when ParseHttpDate gives nothing, both fields must stay empty.
  FUZZ_CHECK(out.LastModified == t && out.Expires == t,
             "the date headers read otherwise than ParseHttpDate: " + Show(text));
}

}  // namespace
}  // namespace lumo::fuzz

// The text goes to both checks unchanged, as each reader must also cope with the other's format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::fuzz;
  const std::string_view text = AsText(data, size);
  CheckRfc3339(text);
  CheckHttpDate(text);
  return 0;
}
