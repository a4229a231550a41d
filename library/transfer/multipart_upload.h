// Files too large for one request: multipart uploads, parts sent at the same
// time on a pool of connections.
#ifndef LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_
#define LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/s3/client.h"
#include "platform/s3/credentials.h"

namespace lumo {

// Files larger than this go in parts: below it one request is as fast, and
// parts of at least kMinPartSize keep the per-request cost small.
inline constexpr int64_t kMultipartThreshold = int64_t{64} << 20;
inline constexpr int64_t kMinPartSize = int64_t{16} << 20;
// S3's limits: parts of an upload, and bytes of a single PutObject or CopyObject.
inline constexpr int kMaxParts = 10000;
inline constexpr int64_t kMaxSingleObject = int64_t{5} << 30;

// The sizes in use: the defaults above, unless LoadTransferSizes read others
// from the environment.
struct TransferSizes {
  int64_t threshold = kMultipartThreshold;  // larger files and objects go in parts
  int64_t min_part = kMinPartSize;
};
const TransferSizes& CurrentTransferSizes();

// Reads LUMOCLI_MULTIPART_THRESHOLD_MIB (0 to 5120) and LUMOCLI_PART_SIZE_MIB
// (5 to 5120, S3's bounds of a part) when set, for tests and benchmarks that
// need other sizes than the defaults; an invalid value is an error to show.
// Called once at start-up, before any transfer.
Error LoadTransferSizes(const s3::EnvGetter& getenv);

// Seconds without a byte moving after which a request's attempt fails, when
// LUMOCLI_STALL_TIMEOUT_S (1 to 3600) does not say otherwise.
inline constexpr long kDefaultStallTimeoutS = 60;

// LUMOCLI_STALL_TIMEOUT_S, or kDefaultStallTimeoutS when unset; an invalid
// value is an error to show.
Result<long> StallTimeoutFromEnv(const s3::EnvGetter& getenv);

// The size of every part but the last (which holds the rest) of a file of
// size bytes: the minimum part size, or the smallest whole MiB that needs no
// more than kMaxParts parts.
int64_t PartSize(int64_t size);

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
  // sent, so that a file changed meanwhile aborts the upload.
  std::optional<FileStamp> stamp{};
};

// Stores the open regular file as bucket/key: one PutObject up to the
// multipart threshold, PutFileInParts above it (up to jobs parts at a time).
// The file's stamp is taken before and checked after the read (after each
// part too). A file that changed, or whose stored object's ETag disagrees
// with the bytes sent, is sent once more after a short pause; when that fails
// the same way, an object stored by it is removed (it holds bytes that are no
// copy of the file) and the error says so. path names the file in errors.
Result<s3::PutObjectOutput> UploadOpenFile(s3::Api& client, const FileUpload& file,
                                           std::string_view path, int jobs);

// Uploads the file as a multipart upload: the content type goes with
// CreateMultipartUpload, parts of PartSize are read straight from the file at
// their offsets, up to jobs at a time on connections made from client (the
// MD5 of each is checked against its ETag), and CompleteMultipartUpload
// lists them in order. The result is the reply a PutObject would have given
// (ETag, version). Any failure aborts the upload, so no part stays stored,
// and is returned (with the abort's own failure added, when it failed too).
// A service without multipart uploads (NotImplemented or status 501 at
// create) gets one PutObject when the file fits in one; otherwise an error
// that says so.
Result<s3::PutObjectOutput> PutFileInParts(s3::Api& client, const FileUpload& file, int jobs);

// An object to be copied on the service from src_bucket/src_key.
struct ObjectCopy {
  std::string src_bucket, src_key, dst_bucket, dst_key;
  // Told, as a warning to show, of a choice the copy made; may be empty.
  std::function<void(const std::string&)> warn;
};

// Copies the object as a multipart upload: HeadObject gives the source's
// size, ETag, representation headers and metadata, which go on
// CreateMultipartUpload; ranges of PartSize are copied with UploadPartCopy, up
// to jobs at a time on connections made from client, each on condition that
// the source still has its first ETag; CompleteMultipartUpload lists them in
// order. Any failure aborts the upload and is returned, as for PutFileInParts.
// When the first part is refused for its condition (412) while a fresh
// HeadObject shows the source's ETag and size unchanged, the service is taken
// to check another ETag than it shows: the parts go without the condition
// (copy.warn is told), and a change of the source's ETag or size between the
// first HeadObject and the last part fails the copy.
Result<s3::CompleteMultipartUploadOutput> CopyObjectInParts(s3::Api& client, const ObjectCopy& copy,
                                                            int jobs);

// Where the notes of debug output go (each a line without its line feed):
// set once at start-up when debug output is on; none by default.
void SetDebugNotes(std::function<void(std::string_view)> note);

// Downloads the object of in (which asks for no range) into file. The first
// request is the plain GetObject. When its reply shows an object larger than
// kMultipartThreshold with an ETag, and file has a temporary file, only the
// first PartSize bytes are taken from that reply; the rest arrives as Range
// GETs of PartSize, up to jobs at a time on connections made from client,
// each written at its offset and each asking If-Match on the first ETag, so
// that an object replaced meanwhile fails the download instead of mixing two
// versions. The file's MD5 (read back) must then equal a plain-MD5 ETag. An
// object with a multipart ETag ("<md5>-N") gets the part size that cuts it
// into N parts of whole MiB (CandidatePartSizes): its ranges are its parts,
// each part's MD5 is taken as it arrives, and their digest must equal the
// ETag (other candidate part sizes are tried by reading the file back before
// a mismatch is reported as BadDigest); when no part size fits, a debug note
// says that the object could not be checked. *out
// is the first reply; *write_error the failure of a write to the file when
// one stopped the download.
Error GetObjectToFile(s3::Api& client, const s3::GetObjectInput& in, AtomicFile& file, int jobs,
                      s3::GetObjectOutput* out, Error* write_error);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_MULTIPART_UPLOAD_H_
