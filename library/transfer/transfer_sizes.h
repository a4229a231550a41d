// The sizes of transfers: when files and objects go in parts, how large the
// parts are, and how long a stalled request waits.
#ifndef LUMO_LIBRARY_TRANSFER_TRANSFER_SIZES_H_
#define LUMO_LIBRARY_TRANSFER_TRANSFER_SIZES_H_

#include <cstdint>

#include "platform/error.h"
#include "platform/s3/credentials.h"
#include "platform/s3/retry.h"

namespace lumo {

// Files larger than this go in parts: below it one request is as fast, and
// parts of at least kMinPartSize keep the per-request cost small.
inline constexpr int64_t kMultipartThreshold = int64_t{64} << 20;
inline constexpr int64_t kMinPartSize = int64_t{16} << 20;
// S3's limits: parts of an upload, and bytes of a single PutObject or CopyObject.
inline constexpr int kMaxParts = 10000;
inline constexpr int64_t kMaxSingleObject = int64_t{5} << 30;

// The sizes a run's transfers are cut by: the defaults above, unless the
// environment says otherwise (TransferSizesFromEnv).
struct TransferSizes {
  int64_t threshold = kMultipartThreshold;  // larger files and objects go in parts
  int64_t min_part = kMinPartSize;
  // Fetches in all of a download whose bytes disagree with its ETag: the
  // attempts of the client's requests (AWS_MAX_ATTEMPTS), set by main.
  int download_attempts = s3::kDefaultMaxAttempts;

  // The size of every part but the last (which holds the rest) of a file of
  // size bytes: min_part, or the smallest whole MiB that needs no more than
  // kMaxParts parts.
  int64_t PartSize(int64_t size) const;
  // The number of parts of PartSize that a file of size bytes is cut into.
  int PartCount(int64_t size) const;
};

// The sizes that LUMOCLI_MULTIPART_THRESHOLD_MIB (0 to 5120) and
// LUMOCLI_PART_SIZE_MIB (5 to 5120, S3's bounds of a part) give when set, for
// tests and benchmarks that need other sizes than the defaults; an invalid
// value is an error to show. Read once at start-up.
Result<TransferSizes> TransferSizesFromEnv(const s3::EnvGetter& getenv);

// Seconds without a byte moving after which a request's attempt fails, when
// LUMOCLI_STALL_TIMEOUT_S (1 to 3600) does not say otherwise.
inline constexpr long kDefaultStallTimeoutS = 60;

// LUMOCLI_STALL_TIMEOUT_S, or kDefaultStallTimeoutS when unset; an invalid
// value is an error to show.
Result<long> StallTimeoutFromEnv(const s3::EnvGetter& getenv);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_TRANSFER_SIZES_H_
