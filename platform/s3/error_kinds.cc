// The one table of S3 error codes and the kinds they mean.
#include "platform/s3/error_kinds.h"

#include <string>
#include <string_view>

namespace lumo::s3 {
namespace {

struct CodeKind {
  std::string_view code;
  ErrorKind kind;
};

// Codes whose kind the status alone does not tell, or tells differently
// (a throttling code may come with 503).
constexpr CodeKind kCodes[] = {
    {"NotFound", ErrorKind::kNotFound},
    {"NoSuchBucket", ErrorKind::kNotFound},
    {"NoSuchKey", ErrorKind::kNotFound},
    {"AccessDenied", ErrorKind::kAccessDenied},
    {"Forbidden", ErrorKind::kAccessDenied},
    {"SlowDown", ErrorKind::kThrottled},
    {"Throttling", ErrorKind::kThrottled},
    {"ThrottlingException", ErrorKind::kThrottled},
    {"RequestLimitExceeded", ErrorKind::kThrottled},
    {"TooManyRequests", ErrorKind::kThrottled},
    {"RequestThrottled", ErrorKind::kThrottled},
    {"PreconditionFailed", ErrorKind::kPreconditionFailed},
    {"InvalidRange", ErrorKind::kInvalidRange},
    {"NotImplemented", ErrorKind::kNotImplemented},
    {"InvalidArgument", ErrorKind::kInvalidArgument},
    {"InvalidStorageClass", ErrorKind::kInvalidArgument},
};

// Codes of a service that is busy or failing for a moment, beyond the
// throttling ones: the request may succeed when sent again.
constexpr std::string_view kTransientCodes[] = {
    "RequestError",  // the transport's: no complete reply arrived
    "RequestTimeout",
    "InternalError",
    "ServiceUnavailable",
};

constexpr int kTransientStatuses[] = {500, 502, 503, 504, 429};

}  // namespace

bool IsNoSuchUpload(const Error& err) { return err.code() == "NoSuchUpload"; }

bool IsCopyTooLarge(const Error& err) {
  return err.code() == "EntityTooLarge" ||
         (err.code() == "InvalidRequest" &&
          err.message().find("copy source is larger than the maximum") != std::string::npos);
}

bool IsBatchDeleteMissing(const Error& err) {
  return IsNotImplemented(err) || err.status() == 405 || err.code() == "MethodNotAllowed";
}

bool IsDigestMismatch(const Error& err) { return err.code() == "BadDigest" && err.status() == 0; }

bool IsTransient(const Error& err, bool sent_content_md5) {
  if (err.ok()) return false;
  if (KindOf(err) == ErrorKind::kThrottled) return true;
  for (std::string_view code : kTransientCodes) {
    if (err.code() == code) return true;
  }
  if (sent_content_md5 && err.code() == "BadDigest") return true;
  for (int status : kTransientStatuses) {
    if (err.status() == status) return true;
  }
  return false;
}

ErrorKind KindOf(const Error& err) {
  if (err.ok()) return ErrorKind::kNone;
  for (const CodeKind& c : kCodes) {
    if (err.code() == c.code) return c.kind;
  }
  switch (err.status()) {
    case 404:
      return ErrorKind::kNotFound;
    case 403:
      return ErrorKind::kAccessDenied;
    case 412:
      return ErrorKind::kPreconditionFailed;
    case 416:
      return ErrorKind::kInvalidRange;
    case 429:
      return ErrorKind::kThrottled;
    case 501:
      return ErrorKind::kNotImplemented;
    default:
      return err.status() >= 500 ? ErrorKind::kServerError : ErrorKind::kOther;
  }
}

}  // namespace lumo::s3
