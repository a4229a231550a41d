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

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_ERROR_KINDS_H_
