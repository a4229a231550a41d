// Tests of the S3 error kinds.
#include "platform/s3/error_kinds.h"

#include <gtest/gtest.h>

namespace lumo::s3 {
namespace {

// Checks, on errors built in place, how a code and a status together give a kind, which failures
// are worth sending again, and which ones a single operation recognizes for itself. The first two
// tests loop over tables whose rows pair an Error with the expected answer; the third calls the
// predicates directly. The message is mostly a bare "x", because among the functions tested only
// IsCopyTooLarge reads it. The tests share no state and can run in any order.
TEST(ErrorKindTest, Table) {
  // The rows cover both steps of KindOf. "Gone" is not in its code table, so the 404 decides;
  // "Throttling" is in the table and wins over its 400, which alone would give kOther; "SlowDown"
  // likewise wins over a 503 that would give kServerError.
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
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row. All rows
    // fail at this same line, hence the code and status in the message.
    EXPECT_EQ(KindOf(c.err), c.want) << c.err.code() << " " << c.err.status();
  }
}

// Which failures are tried again and which are answers.
TEST(ErrorKindTest, TransientFailures) {
  struct Case {
    // Code and status are each enough to make an error transient: "BadGateway" is in no code list
    // and passes by its 502, while "InternalError" passes by its code even with 200. A 5xx alone
    // is not enough, as the 501 row shows.
    Error err;
    // Passed as sent_content_md5. It matters for BadDigest alone: neither that code nor its 400 is
    // in a transient list, so the flag decides between the two rows.
    bool content_md5;
    bool want;
  } cases[] = {
      {Error::WithCode("RequestError: connection refused", "RequestError", 0), false, true},
      {Error::WithCode("x", "InternalError", 500), false, true},
      {Error::WithCode("x", "BadGateway", 502), false, true},
      {Error::WithCode("x", "ServiceUnavailable", 503), false, true},
      {Error::WithCode("x", "GatewayTimeout", 504), false, true},
      {Error::WithCode("x", "TooManyRequests", 429), false, true},
      {Error::WithCode("x", "SlowDown", 503), false, true},
      {Error::WithCode("x", "SlowDown", 200), false, true},  // an <Error> after a 200
      {Error::WithCode("x", "Throttling", 400), false, true},
      {Error::WithCode("x", "ThrottlingException", 400), false, true},
      {Error::WithCode("x", "RequestLimitExceeded", 400), false, true},
      {Error::WithCode("x", "RequestThrottled", 400), false, true},
      {Error::WithCode("x", "RequestTimeout", 400), false, true},
      {Error::WithCode("x", "InternalError", 200), false, true},
      {Error::WithCode("x", "BadDigest", 400), true, true},
      {Error::WithCode("x", "BadDigest", 400), false, false},
      {Error::WithCode("x", "NotImplemented", 501), false, false},
      {Error::WithCode("x", "AccessDenied", 403), false, false},
      {Error::WithCode("x", "SignatureDoesNotMatch", 403), false, false},
      {Error::WithCode("x", "NoSuchKey", 404), false, false},
      {Error::WithCode("x", "InvalidArgument", 400), false, false},
      {Error::WithCode("x", "BucketNotEmpty", 409), false, false},
      {Error::WithCode("x", "PreconditionFailed", 412), false, false},
      {Error::WithCode("x", "InvalidRange", 416), false, false},
      {Error::WithCode("Interrupted: stopped by a signal", "Interrupted", 0), false, false},
      {Error::New("write: No space left on device"), false, false},
      {Error(), false, false},
  };
  for (const auto& c : cases) {
    // The flag is printed too, since the two BadDigest rows have the same code and status.
    EXPECT_EQ(IsTransient(c.err, c.content_md5), c.want)
        << c.err.code() << " " << c.err.status() << " md5=" << c.content_md5;
  }
}

// The predicates of failures that one operation handles on its own.
TEST(ErrorKindTest, OperationSpecificFailures) {
  // Both errors here carry 404 and are kNotFound to KindOf, so only the code can tell a vanished
  // upload from a missing key.
  const Error no_upload = Error::WithCode("x", "NoSuchUpload", 404);
  EXPECT_TRUE(IsNoSuchUpload(no_upload));
  EXPECT_FALSE(IsNoSuchUpload(Error::WithCode("x", "NoSuchKey", 404)));

  EXPECT_TRUE(IsCopyTooLarge(Error::WithCode("x", "EntityTooLarge", 400)));
  // InvalidRequest counts only when the message contains the phrase about the copy source, so this
  // row needs a realistic text where the others do with "x".
  EXPECT_TRUE(IsCopyTooLarge(Error::WithCode(
      "InvalidRequest: The specified copy source is larger than the maximum allowable size for "
      "a copy source: 5368709120",
      "InvalidRequest", 400)));
  EXPECT_FALSE(IsCopyTooLarge(Error::WithCode("x", "InvalidRequest", 400)));

  // The client's own ETag check has no status; a service's refusal of a body has.
  EXPECT_TRUE(IsDigestMismatch(Error::WithCode("x", "BadDigest", 0)));
  EXPECT_FALSE(IsDigestMismatch(Error::WithCode("x", "BadDigest", 400)));

  EXPECT_TRUE(IsPreconditionFailed(Error::WithCode("x", "PreconditionFailed", 412)));
  EXPECT_TRUE(IsPreconditionFailed(Error::WithCode("x", "", 412)));
  EXPECT_TRUE(IsNotImplemented(Error::WithCode("x", "", 501)));
  // Success has the kind kNone, so a predicate for a kind of failure must answer false for it.
  EXPECT_FALSE(IsNotImplemented(Error()));

  // A service without DeleteObjects, told by code or by status alone.
  EXPECT_TRUE(IsBatchDeleteMissing(Error::WithCode("x", "NotImplemented", 501)));
  EXPECT_TRUE(IsBatchDeleteMissing(Error::WithCode("x", "", 501)));
  EXPECT_TRUE(IsBatchDeleteMissing(Error::WithCode("x", "MethodNotAllowed", 405)));
  EXPECT_TRUE(IsBatchDeleteMissing(Error::WithCode("x", "", 405)));
  // A failing or refusing service may still offer the operation, so neither error may be taken for
  // a missing DeleteObjects.
  EXPECT_FALSE(IsBatchDeleteMissing(Error::WithCode("x", "InternalError", 500)));
  EXPECT_FALSE(IsBatchDeleteMissing(Error::WithCode("x", "AccessDenied", 403)));
}

}  // namespace
}  // namespace lumo::s3
