// Objects too large for one CopyObject: copied on the service in ranges, as
// a multipart upload.
#ifndef LUMO_LIBRARY_TRANSFER_MULTIPART_COPY_H_
#define LUMO_LIBRARY_TRANSFER_MULTIPART_COPY_H_

#include <functional>
#include <optional>
#include <string>

#include "library/location.h"
#include "library/object_headers.h"
#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

class Budget;
struct UploadResume;

// An object to be copied on the service from one location to another.
struct ObjectCopy {
  Location from{};
  Location to{};
  // The copy's content type; when unset, the source's.
  std::optional<std::string> content_type{};
  // What the copy carries over the source's headers, metadata and tags, and
  // the customer keys of both; borrowed, may be null.
  const ObjectHeaders* headers = nullptr;
  // Told, as a warning to show, of a choice the copy made; may be empty.
  std::function<void(const std::string&)> warn;
  // When set, the copy takes up an unfinished one of an earlier run from the
  // same source (TakeUpCopy) and records its own; borrowed for the call.
  const UploadResume* resume = nullptr;
};

// The tags of a copy of from: the source's (GetObjectTagging; none from a
// service without tags) with the tags of headers (may be null) over them, as
// x-amz-tagging text ("" for none). The request's failure otherwise.
Result<std::string> CopiedTagging(s3::Api& client, const Location& from,
                                  const ObjectHeaders* headers);

// Copies the object as a multipart upload: HeadObject gives the source's
// size, ETag, representation headers and metadata, which go on
// CreateMultipartUpload with copy.headers over them and the tags of
// CopiedTagging; ranges of PartSize are copied with UploadPartCopy, up
// to budget's jobs at a time on connections made from client, each on condition that
// the source still has its first ETag; CompleteMultipartUpload lists them in
// order. Any failure aborts the upload and is returned, as for PutFileInParts;
// with copy.resume, a failure past the attempts keeps it for a later run.
// When the first part is refused for its condition (412) while a fresh
// HeadObject shows the source's ETag and size unchanged, the service is taken
// to check another ETag than it shows: the parts go without the condition
// (copy.warn is told), and a change of the source's ETag or size between the
// first HeadObject and the last part fails the copy.
Result<s3::CompleteMultipartUploadOutput> CopyObjectInParts(s3::Api& client, Budget& budget,
                                                            const ObjectCopy& copy);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_MULTIPART_COPY_H_
