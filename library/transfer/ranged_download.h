// Large objects downloaded in ranges at the same time, each checked against
// the object's ETag.
#ifndef LUMO_LIBRARY_TRANSFER_RANGED_DOWNLOAD_H_
#define LUMO_LIBRARY_TRANSFER_RANGED_DOWNLOAD_H_

#include <string>

#include "library/transfer/notes.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

class Budget;
class KeptRanges;

// Downloads the object of in (which asks for no range) into file. The first
// request is the plain GetObject. When its reply shows an object larger than
// kMultipartThreshold with an ETag, and file has a temporary file, only the
// first PartSize bytes are taken from that reply; the rest arrives as Range
// GETs of whole PartSizes (NextRangeSize; one each with reply->kept), on up to
// budget's jobs connections made from client, as many at a time as a
// StreamGate on the run's meter finds the link rewards (all jobs when the
// budget has no meter),
// each written at its offset and each asking If-Match on the first ETag, so
// that an object replaced meanwhile fails the download instead of mixing two
// versions. The file's MD5 (read back) must then equal a plain-MD5 ETag. An
// object with a multipart ETag ("<md5>-N") gets the part size that cuts it
// into N parts of whole MiB (CandidatePartSizes): its ranges are its parts,
// each part's MD5 is taken as it arrives, and their digest must equal the
// ETag (other candidate part sizes are tried by reading the file back before
// a mismatch is reported as BadDigest); when no part size fits,
// reply->unchecked says that the object could not be checked. Bytes that
// disagree with the ETag were damaged on the way: the file is emptied and
// the object fetched again from its start, up to budget's
// download_attempts fetches in all; only a mismatch on the last is a
// BadDigest. reply->out is the first reply of the last fetch;
// reply->write_error the failure of a write to the file when one stopped the
// download. Part sizes and the threshold are budget's.
struct FileReply {
  s3::GetObjectOutput out{};
  Error write_error{};
  // Why the bytes received could not be checked against the ETag, for debug
  // output; empty when they were.
  std::string unchecked{};
  // In: when set, the bytes of file are kept for a later run as they are
  // flushed, and those an earlier run kept of the same object (ETag, size and
  // ranges) are read back instead of fetched (the first range excepted);
  // bytes of another object are emptied first.
  KeptRanges* kept = nullptr;
  // In: where the debug line of each change of the stream count goes
  // (borrowed; may be null).
  const Notes* notes = nullptr;
};
Error GetObjectToFile(s3::Api& client, Budget& budget, const s3::GetObjectInput& in,
                      AtomicFile& file, FileReply* reply);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_RANGED_DOWNLOAD_H_
