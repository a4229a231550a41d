// What kind of failure an S3 error is, from its code and status, so that
// callers ask a predicate and never compare code strings.
#ifndef LUMO_PLATFORM_S3_ERROR_KINDS_H_
#define LUMO_PLATFORM_S3_ERROR_KINDS_H_

#include "platform/error.h"

namespace lumo::s3 {

enum class ErrorKind {
  kNone,                // success
  kNotFound,            // the bucket or key does not exist
  kAccessDenied,        // the credentials may not do this
  kThrottled,           // slow down and send again
  kPreconditionFailed,  // a condition of the request does not hold
  kInvalidRange,        // the range lies outside the object
  kNotImplemented,      // the service does not offer the operation
  kServerError,         // the service failed (5xx)
  kInvalidArgument,     // a header or argument of the request refused as such
  kOther,               // anything else: a client-side, network or unknown failure
};

// The kind of err: by its S3 code where the code is known, else by its HTTP
// status (404 not found, 403 access denied, 412, 416, 429, 501, other 5xx).
ErrorKind KindOf(const Error& err);

inline bool IsNotFound(const Error& err) { return KindOf(err) == ErrorKind::kNotFound; }
inline bool IsThrottled(const Error& err) { return KindOf(err) == ErrorKind::kThrottled; }
inline bool IsServerError(const Error& err) { return KindOf(err) == ErrorKind::kServerError; }
inline bool IsPreconditionFailed(const Error& err) {
  return KindOf(err) == ErrorKind::kPreconditionFailed;
}
inline bool IsNotImplemented(const Error& err) { return KindOf(err) == ErrorKind::kNotImplemented; }

// The multipart upload named no longer exists (completed or aborted).
bool IsNoSuchUpload(const Error& err);
// The service refuses to copy an object in one CopyObject for its size:
// EntityTooLarge, or the InvalidRequest S3 gives for a copy source above 5 GiB.
bool IsCopyTooLarge(const Error& err);
// The service has no DeleteObjects: NotImplemented (or status 501), or the
// method refused on the bucket (MethodNotAllowed, status 405).
bool IsBatchDeleteMissing(const Error& err);
// The client's own check found that bytes stored or received disagree with
// their ETag: the code BadDigest without an HTTP status (a service's BadDigest
// refusal of a body comes with its 400).
bool IsDigestMismatch(const Error& err);

// Whether a failed request may succeed when sent again unchanged: a network
// failure (code RequestError: refused, reset, closed, timed out, a reply cut
// short), HTTP 500, 502, 503, 504 or 429, or a code of a busy or failing
// service. Everything else is an answer (403, 404, 400, 409, 412, ...).
// sent_content_md5: the request carried Content-MD5, so a BadDigest
// refusal means its body was damaged on the way, and sending it again helps.
bool IsTransient(const Error& err, bool sent_content_md5 = false);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_ERROR_KINDS_H_
