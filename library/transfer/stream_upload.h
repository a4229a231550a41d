// Uploads of a stream whose size is known only at its end (standard input):
// one PutObject when it ends within the multipart threshold, else a multipart
// upload of parts read one after another into a bounded set of buffers.
#ifndef LUMO_LIBRARY_TRANSFER_STREAM_UPLOAD_H_
#define LUMO_LIBRARY_TRANSFER_STREAM_UPLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/object_headers.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

// Parts of a stream sent at the same time.
inline constexpr int kStreamPartsInFlight = 4;

// Parts of a stream of one size: the size doubles after each such run.
inline constexpr int kStreamPartsPerSize = 1000;
// The largest part S3 takes.
inline constexpr int64_t kMaxStreamPartSize = int64_t{5} << 30;

// The size of part number (from 1) of a stream of unknown size: the minimum
// part size of sizes for parts 1 to 1,000, twice the size of the run before
// for each further 1,000 parts, at most kMaxStreamPartSize. With the default
// 16 MiB the first 9,000 parts already hold 7.8 TiB (16 MiB x 1,000 x
// (2^9 - 1)), past the 5 TiB an object may hold, and kMaxParts 12.7 TiB; any
// minimum of 6 MiB or more holds 5 TiB, and 5 MiB, S3's smallest part,
// 4.88 TiB.
int64_t StreamPartSize(const TransferSizes& sizes, int number);
// The most bytes kMaxParts parts of StreamPartSize hold.
int64_t StreamCapacity(const TransferSizes& sizes);

// The most part buffers a stream upload holds at once: kStreamPartsInFlight
// being sent and one being read, or as many as the multipart threshold and
// one byte take when that is more (the stream must be read that far before it
// is known to need parts). Each holds one part of StreamPartSize, so the bytes
// held grow with the part size: StreamBuffers() x the minimum part size for
// the first 1,000 parts, twice that for the next 1,000, and so on.
int StreamBuffers(const TransferSizes& sizes);

// A stream, open for reading, to be stored as bucket/key; name names it in
// errors ("standard input").
struct StreamUpload {
  std::string bucket, key;
  std::optional<std::string> content_type;
  int fd = -1;
  std::string name;
  // What the object carries beside its type; borrowed, may be null.
  const ObjectHeaders* headers = nullptr;
};

// Reads the stream to its end and stores it as bucket/key: one PutObject
// (with its Content-MD5, its ETag checked) when it ends within the multipart
// threshold; else a multipart upload whose parts, of StreamPartSize, are
// read one after another into at most StreamBuffers() buffers and sent
// up to kStreamPartsInFlight at a time on connections made from client (each
// part a buffer, so a failed attempt is sent again from it), then completed
// in order. A stream longer than StreamCapacity, a read error, a failed part
// or an interrupt (SIGINT, SIGTERM, SIGHUP: reading stops too) aborts the
// upload and is returned; nothing of a failed stream is stored. The result is
// the reply a PutObject would have given.
Result<s3::PutObjectOutput> PutStream(s3::Api& client, const TransferSizes& sizes,
                                      const StreamUpload& stream);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_STREAM_UPLOAD_H_
