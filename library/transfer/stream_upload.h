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

// The most part buffers a stream upload holds at once: kStreamPartsInFlight
// being sent and one being read, or as many as the multipart threshold and
// one byte take when that is more (the stream must be read that far before it
// is known to need parts). Each holds PartSize of an unknown size: the
// minimum part size of sizes.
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
// threshold; else a multipart upload whose parts, of the minimum part size,
// are read one after another into at most StreamBuffers() buffers and sent
// up to kStreamPartsInFlight at a time on connections made from client (each
// part a buffer, so a failed attempt is sent again from it), then completed
// in order. A stream longer than kMaxParts parts, a read error, a failed part
// or an interrupt (SIGINT, SIGTERM, SIGHUP: reading stops too) aborts the
// upload and is returned; nothing of a failed stream is stored. The result is
// the reply a PutObject would have given.
Result<s3::PutObjectOutput> PutStream(s3::Api& client, const TransferSizes& sizes,
                                      const StreamUpload& stream);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_STREAM_UPLOAD_H_
