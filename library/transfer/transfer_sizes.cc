// The sizes of transfers and the settings that change them.
#include "library/transfer/transfer_sizes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace lumo {
namespace {

// Turns environment text into transfer sizes and a stall timeout, and cuts a byte count into
// parts. An unset variable gives the default, while malformed or out-of-range text is an error.
// PartCount divides by what PartSize returns, so the two agree.
constexpr int64_t kMiB = int64_t{1} << 20;

// The MiB of the variable name within [low, high], or an error.
Result<std::optional<int64_t>> MiBSetting(const s3::EnvGetter& getenv, const char* name,
                                          int64_t low, int64_t high) {
  const std::optional<std::string> text = getenv(name);
  if (!text) return std::optional<int64_t>();
  int64_t mib = -1;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, mib);
  // from_chars stops at the first non-digit, so at != end rejects "16MB". The range check also
  // keeps the multiplication by kMiB below from overflowing.
  if (text->empty() || ec != std::errc() || at != end || mib < low || mib > high) {
    return Error::New(fmt::format("{}: \"{}\" is not a whole number of MiB from {} to {}", name,
                                  EscapeControls(*text), low, high));
  }
  return std::optional<int64_t>(mib * kMiB);
}

}  // namespace

Result<long> StallTimeoutFromEnv(const s3::EnvGetter& getenv) {
  constexpr std::string_view kName = "LUMOCLI_STALL_TIMEOUT_S";
  // data() ends in a NUL only because kName views a whole literal.
  const std::optional<std::string> text = getenv(kName.data());
  if (!text) return kDefaultStallTimeoutS;
  long seconds = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, seconds);
  if (text->empty() || ec != std::errc() || at != end || seconds < 1 || seconds > 3600) {
    return Error::New(fmt::format("{}: \"{}\" is not a whole number of seconds from 1 to 3600",
                                  kName, EscapeControls(*text)));
  }
  return seconds;
}

Result<TransferSizes> TransferSizesFromEnv(const s3::EnvGetter& getenv) {
  Result<std::optional<int64_t>> threshold =
      MiBSetting(getenv, "LUMOCLI_MULTIPART_THRESHOLD_MIB", 0, kMaxSingleObject / kMiB);
  if (!threshold.ok()) return threshold.error;
  Result<std::optional<int64_t>> part = MiBSetting(getenv, "LUMOCLI_PART_SIZE_MIB", 5, 5120);
  if (!part.ok()) return part.error;
  // Filled by position: both fields are int64_t, so a swap would still compile. download_attempts
  // keeps its default.
  return TransferSizes{threshold.value.value_or(kMultipartThreshold),
                       part.value.value_or(kMinPartSize)};
}

int64_t TransferSizes::PartSize(int64_t size) const {
  // Rounds up twice, to bytes and then to whole MiB. For 200 GiB, needed is 21474837 bytes, about
  // 20.5 MiB, which gives 21 MiB parts and a PartCount of 9753.
  const int64_t needed = (size + kMaxParts - 1) / kMaxParts;
  return std::max(min_part, (needed + kMiB - 1) / kMiB * kMiB);
}

// The number of parts of PartSize(size) that hold size bytes (one for none).
int TransferSizes::PartCount(int64_t size) const {
  const int64_t part_size = PartSize(size);
  return static_cast<int>(std::max<int64_t>(1, (size + part_size - 1) / part_size));
}

}  // namespace lumo
