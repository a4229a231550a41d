// Tests of the S3 error kinds.
#include "platform/s3/error_kinds.h"

#include <gtest/gtest.h>

namespace lumo::s3 {
namespace {

TEST(ErrorKindTest, Table) {
  struct Case {
    Error err;
    ErrorKind want;
  } cases[] = {
      {Error(), ErrorKind::kNone},
      {Error::WithCode("x", "NoSuchKey", 404), ErrorKind::kNotFound},
      {Error::WithCode("x", "NoSuchBucket", 404), ErrorKind::kNotFound},
      {Error::WithCode("x", "NotFound", 404), ErrorKind::kNotFound},
      {Error::WithCode("x", "Gone", 404), ErrorKind::kNotFound},
      {Error::WithCode("x", "AccessDenied", 403), ErrorKind::kAccessDenied},
      {Error::WithCode("x", "SlowDown", 503), ErrorKind::kThrottled},
      {Error::WithCode("x", "Throttling", 400), ErrorKind::kThrottled},
      {Error::WithCode("x", "TooManyRequests", 429), ErrorKind::kThrottled},
      {Error::WithCode("x", "PreconditionFailed", 412), ErrorKind::kPreconditionFailed},
      {Error::WithCode("x", "InvalidRange", 416), ErrorKind::kInvalidRange},
      {Error::WithCode("x", "NotImplemented", 501), ErrorKind::kNotImplemented},
      {Error::WithCode("x", "InternalError", 500), ErrorKind::kServerError},
      {Error::WithCode("x", "ServiceUnavailable", 503), ErrorKind::kServerError},
      {Error::WithCode("x", "InvalidArgument", 400), ErrorKind::kInvalidArgument},
      {Error::WithCode("x", "InvalidStorageClass", 400), ErrorKind::kInvalidArgument},
      {Error::New("Failed to connect"), ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.err), c.want) << c.err.code() << " " << c.err.status();
  }
}

}  // namespace
}  // namespace lumo::s3
