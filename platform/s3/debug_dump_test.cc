// Tests of the redaction of secrets in the debug dump.
#include "platform/s3/debug_dump.h"

#include <gtest/gtest.h>

namespace lumo::s3 {
namespace {

TEST(RedactHeaderLineTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"> Authorization: AWS4-HMAC-SHA256 Credential=AK/20240101/r/s3/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=0123abcd",
       "> Authorization: AWS4-HMAC-SHA256 Credential=AK/20240101/r/s3/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=<redacted>"},
      {"> authorization: Basic dXNlcjpwYXNz", "> authorization: <redacted>"},
      {"> X-Amz-Security-Token: tok", "> X-Amz-Security-Token: <redacted>"},
      {"> x-amz-server-side-encryption-customer-key: a2V5",
       "> x-amz-server-side-encryption-customer-key: <redacted>"},
      {"< Set-Cookie: id=1", "< Set-Cookie: <redacted>"},
      {"> x-amz-server-side-encryption-customer-key-MD5: bWQ1",
       "> x-amz-server-side-encryption-customer-key-MD5: bWQ1"},
      {"> x-amz-content-sha256: UNSIGNED-PAYLOAD", "> x-amz-content-sha256: UNSIGNED-PAYLOAD"},
      {"> GET /b/k?x=Signature: HTTP/1.1", "> GET /b/k?x=Signature: HTTP/1.1"},
      {"< HTTP/1.1 200 OK", "< HTTP/1.1 200 OK"},
      {"> PUT /b/a%20b HTTP/1.1", "> PUT /b/a%20b HTTP/1.1"},
      // The pieces of values cut by a line break: a key id with CR LF in it
      // moves the signature under another name, a token's tail looks like a
      // header or like nothing.
      {"> X-Evil: 1/20240101/r/s3/aws4_request, SignedHeaders=host, Signature=0123abcd",
       "> X-Evil: 1/20240101/r/s3/aws4_request, SignedHeaders=host, Signature=<redacted>"},
      {"> tail of a token", "> <redacted>"},
      {"> ab=cd:ef", "> <redacted>"},
      {"> : value", "> <redacted>"},
      {"> \tSignature=0123", "> <redacted>"},
      {"< x-amz-request-id: 4442587FB7D0A2F9", "< x-amz-request-id: 4442587FB7D0A2F9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactHeaderLine(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumo::s3
