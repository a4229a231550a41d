// Files too large for one request: multipart uploads, parts sent at the same
// time on a pool of connections; and PutFile, which decides between one
// PutObject and parts for every file sent.
#ifndef LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_
#define LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/object_headers.h"
#include "library/transfer/transfer_pool.h"
#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

struct UploadResume;

// What tells whether a file changed while it was read: its size and
// modification time (nanoseconds since the epoch).
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the open file, or fstat's error.
Result<FileStamp> StampOf(int fd);
// A FileChanged error when the open file's stamp is no longer before: "<name>
// changed while it was read (size A to B, ...)"; fstat's error when it fails.
Error CheckUnchanged(int fd, const FileStamp& before, std::string_view name);

// A regular file, open for reading, to be stored as bucket/key.
struct FileUpload {
  std::string bucket, key;
  std::optional<std::string> content_type;
  int fd = -1;
  int64_t size = 0;
  // When set, the file's stamp before it was read: every part checks it once
  // sent, so that a file changed meanwhile aborts the upload; its time is
  // stored with the object as the mtime metadata entry.
  std::optional<FileStamp> stamp{};
  // When set, an upload in parts takes up an unfinished one of an earlier
  // run that holds the same file (see TakeUpUpload) and records its own;
  // borrowed for the call.
  const UploadResume* resume = nullptr;
  // What the object carries beside its type; borrowed, may be null.
  const ObjectHeaders* headers = nullptr;
};

// Stores the open regular file as bucket/key (object put and the copy
// engines send every file through it): one PutObject up to the
// multipart threshold, PutFileInParts above it (as many parts at a time as
// budget allows).
// The file's stamp is taken before and checked after the read (after each
// part too). A file that changed, or whose stored object's ETag disagrees
// with the bytes sent, is sent once more after a short pause; when that fails
// the same way, an object stored by it is removed (it holds bytes that are no
// copy of the file) and the error says so. path names the file in errors.
Result<s3::PutObjectOutput> PutFile(s3::Api& client, Budget& budget, const FileUpload& file,
                                    std::string_view path);

// Uploads the file as a multipart upload: the content type goes with
// CreateMultipartUpload, parts of PartSize are read straight from the file at
// their offsets, up to budget's jobs at a time on connections made from client (the
// MD5 of each is checked against its ETag), and CompleteMultipartUpload
// lists them in order. The result is the reply a PutObject would have given
// (ETag, version). Any failure aborts the upload, so no part stays stored,
// and is returned (with the abort's own failure added, when it failed too).
// A service without multipart uploads (NotImplemented or status 501 at
// create) gets one PutObject when the file fits in one; otherwise an error
// that says so.
Result<s3::PutObjectOutput> PutFileInParts(s3::Api& client, Budget& budget, const FileUpload& file);

// Aborts the upload after err, even while interrupted; returns err, with the
// abort's own failure added when it failed too (the parts may then stay
// stored until the service's own clean-up).
Error AbortUpload(s3::Api& client, const std::string& bucket, const std::string& key,
                  const std::string& upload_id, const Error& err);

// A multipart upload created on the service, and the number of its parts;
// the customer key of an object encrypted with one, for the requests that
// look at the object.
struct PartedUpload {
  std::string bucket, key, upload_id;
  int parts = 0;
  std::optional<CustomerKey> customer_key{};
  // When set, a failure that KeepsUnfinishedUpload leaves the upload, with
  // its stored parts, for a later run to take up instead of aborting it.
  bool keep_when_failed = false;
};

// Sends parts 1 to upload.parts with send_part (which gives the ETag the
// service gave the part), up to budget's jobs at a time on connections made
// from client, then (after before_complete, when given, found nothing wrong)
// completes the upload with them in order. Any failure, a part without an
// ETag included, aborts it (unless upload.keep_when_failed keeps it). An empty ETag in the
// completion's reply is taken from the object's HeadObject. The multipart copy sends its parts
// through it too.
Result<s3::CompleteMultipartUploadOutput> SendParts(
    s3::Api& client, Budget& budget, const PartedUpload& upload,
    const std::function<Result<std::optional<std::string>>(s3::Api&, int)>& send_part,
    const std::function<Error()>& before_complete = {});

// The reply a PutObject would have given for the object completed.
s3::PutObjectOutput PutOutputOf(s3::CompleteMultipartUploadOutput completed);

// Completes the upload with the parts sent, done in order of their
// numbers: a completion retried after its reply was lost whose retry finds
// the upload gone counts as done when the object has the ETag the parts
// give; an empty ETag in the reply is taken from the object's HeadObject.
// A failure aborts the upload and is returned (as AbortUpload gives it).
// upload.parts is not read.
Result<s3::CompleteMultipartUploadOutput> CompleteUpload(s3::Api& client,
                                                         const PartedUpload& upload,
                                                         std::vector<s3::CompletedPart> done);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_
