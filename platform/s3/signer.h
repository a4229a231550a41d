// AWS Signature Version 4 for S3 requests: pure functions, time as a parameter.
#ifndef LUMO_PLATFORM_S3_SIGNER_H_
#define LUMO_PLATFORM_S3_SIGNER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ as "%XX" with
// uppercase hex; "/" is kept as is when keep_slash is set.
std::string UriEncode(std::string_view s, bool keep_slash);

// The path-style request path, used both on the wire and in the canonical
// request: "/" when bucket is empty, "/bucket" when key is empty, else
// "/bucket/" + UriEncode(key, keep_slash=true). Keys are never normalised:
// "a//b", "./", "../" and a trailing "/" are kept.
std::string CanonicalUri(std::string_view bucket, std::string_view key);

// The query string, used both on the wire and in the canonical request:
// each name and value UriEncode'd (slashes too), pairs sorted by encoded
// name then encoded value, joined as "n=v&n=v". An empty value gives "n=".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params);

// What is signed of one request.
struct SigningRequest {
  std::string method;           // "GET", "PUT", ...
  std::string canonical_uri;    // from CanonicalUri, or an encoded path given directly
  std::string canonical_query;  // from CanonicalQuery
  // Headers to sign, names in any case, values as sent. Must hold host,
  // x-amz-date and x-amz-content-sha256. Repeated names are joined with ",".
  HeaderList headers;
  std::string payload_hash;  // lowercase hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// When, where and for which service a request is signed.
struct SigningScope {
  std::string amz_date;  // "20130524T000000Z", as sent in x-amz-date
  std::string region;    // "us-east-1"
  std::string service;   // "s3"
};

// An access key pair with an optional session token (empty when none).
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// The canonical request: method, URI, query, the headers with lowercased
// sorted names and values trimmed with inner runs of blanks collapsed, the
// signed header list and the payload hash, joined by line feeds.
std::string CanonicalRequest(const SigningRequest& req);

// The lowercased, sorted, de-duplicated header names joined by ";".
std::string SignedHeaders(const SigningRequest& req);

// "date8/region/service/aws4_request" for scope.
std::string CredentialScope(const SigningScope& scope);

// The string to sign for a canonical request made at scope.
std::string StringToSign(const SigningScope& scope, std::string_view canonical_request);

// The raw 32-byte signing key derived from the secret for one day (date8,
// "YYYYMMDD"), region and service.
std::string SigningKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service);

// The request's signature as 64 lowercase hex digits.
std::string Signature(const SigningRequest& req, const SigningScope& scope,
                      const Credentials& creds);

// The Authorization header value: "AWS4-HMAC-SHA256 Credential=KEY/scope,
// SignedHeaders=..., Signature=...".
std::string AuthorizationHeader(const SigningRequest& req, const SigningScope& scope,
                                const Credentials& creds);

// The longest validity of a query-signed URL: seven days, as S3 allows.
inline constexpr int64_t kMaxPresignExpiresS = 604800;

// The query string of a query-signed (presigned) request for method on
// canonical_uri, fetched with the Host header host: X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date (scope.amz_date), X-Amz-Expires (expires_s),
// X-Amz-SignedHeaders=host and, when creds has a session token,
// X-Amz-Security-Token, in canonical order, then X-Amz-Signature over them
// with the payload UNSIGNED-PAYLOAD.
std::string PresignedQuery(std::string_view method, std::string_view canonical_uri,
                           std::string_view host, const SigningScope& scope,
                           const Credentials& creds, int64_t expires_s);

// t in UTC as "YYYYMMDDTHHMMSSZ", fractions of a second dropped.
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_SIGNER_H_
