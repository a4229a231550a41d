// AWS Signature Version 4: canonical request, string to sign, signature.
#include "platform/s3/signer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/s3/crypto.h"
#include "platform/text.h"

namespace lumo::s3 {
namespace {

// Turns a request and credentials into a Signature Version 4 signature, delivered as an
// Authorization header value or as a presigned query string. Both routes end in Signature, which
// builds the canonical request, hashes it into the string to sign and runs an HMAC over that with
// a key derived from the secret and the scope. The signed header names and the header lines both
// come from CanonicalHeaders, so they agree. CanonicalRequest copies the URI and query as given,
// so callers must encode them first, with CanonicalUri and CanonicalQuery.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The value without leading and trailing blanks, inner runs of blanks
// replaced by one space.
std::string TrimAll(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (IsBlank(c)) {
      // Blanks before the first kept character set nothing, and a pending space is written only
      // when another character follows, so "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Headers by lowercased name in sorted order, repeated names merged into
// one entry with their trimmed values joined by "," in the order given.
std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    sorted.emplace_back(AsciiLower(name), TrimAll(value));
  }
  // The sort must be stable: values of a repeated name are joined in the order given, and another
  // order would change the signature. "X-A: 2" then "x-a: 1" becomes "x-a:2,1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : sorted) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second.append(",").append(h.second);
    } else {
      merged.push_back(std::move(h));
    }
  }
  return merged;
}

std::string JoinNames(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out.push_back(';');
    out.append(h.first);
  }
  return out;
}

}  // namespace

// A percent sign is itself escaped, so text must be encoded only once: "%20" would become "%2520".
// With keep_slash "a b/c" gives "a%20b/c", without it "a%20b%2Fc".
std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned because a negative char would make the shift below index outside
  // kHex.
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string CanonicalUri(std::string_view bucket, std::string_view key) {
  // Without a bucket the key is ignored.
  if (bucket.empty()) return "/";
  std::string uri = "/" + UriEncode(bucket, false);
  if (!key.empty()) uri.append("/").append(UriEncode(key, true));
  return uri;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorts after encoding, since escapes change the order: "a{" follows "aZ" raw, but as "a%7B" it
  // comes first. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    // The "=" is written for an empty value too, so "uploads" becomes "uploads=".
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string CanonicalRequest(const SigningRequest& req) {
  const auto headers = CanonicalHeaders(req.headers);
  std::string out;
  out.append(req.method).append("\n");
  out.append(req.canonical_uri).append("\n");
  out.append(req.canonical_query).append("\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(":").append(value).append("\n");
  }
  // Each header line has already ended itself, so this adds the blank line that separates the
  // headers from the list of their names.
  out.append("\n");
  out.append(JoinNames(headers)).append("\n");
  out.append(req.payload_hash);
  return out;
}

std::string SignedHeaders(const SigningRequest& req) {
  return JoinNames(CanonicalHeaders(req.headers));
}

std::string CredentialScope(const SigningScope& scope) {
  // Keeps the date part: "20261216T040000Z" gives "20261216". Signature cuts the same eight
  // characters for the key, and the two must match.
  std::string out(std::string_view(scope.amz_date).substr(0, 8));
  out.append("/").append(scope.region).append("/").append(scope.service).append("/aws4_request");
  return out;
}

std::string StringToSign(const SigningScope& scope, std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out.append("\n").append(scope.amz_date);
  out.append("\n").append(CredentialScope(scope));
  out.append("\n").append(Sha256Hex(canonical_request));
  return out;
}

std::string SigningKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service) {
  // Each HMAC result keys the next, so the order of date, region and service is fixed.
  const std::string k_secret = "AWS4" + std::string(secret);
  const std::string k_date = HmacSha256(k_secret, date8);
  const std::string k_region = HmacSha256(k_date, region);
  const std::string k_service = HmacSha256(k_region, service);
  return HmacSha256(k_service, "aws4_request");
}

std::string Signature(const SigningRequest& req, const SigningScope& scope,
                      const Credentials& creds) {
  const std::string key =
      SigningKey(creds.secret_access_key, std::string_view(scope.amz_date).substr(0, 8),
                 scope.region, scope.service);
  return HexEncode(HmacSha256(key, StringToSign(scope, CanonicalRequest(req))));
}

std::string AuthorizationHeader(const SigningRequest& req, const SigningScope& scope,
                                const Credentials& creds) {
  std::string out(kAlgorithm);
  out.append(" Credential=").append(creds.access_key_id).append("/").append(CredentialScope(scope));
  out.append(", SignedHeaders=").append(SignedHeaders(req));
  out.append(", Signature=").append(Signature(req, scope, creds));
  return out;
}

std::string PresignedQuery(std::string_view method, std::string_view canonical_uri,
                           std::string_view host, const SigningScope& scope,
                           const Credentials& creds, int64_t expires_s) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", creds.access_key_id + "/" + CredentialScope(scope)},
      {"X-Amz-Date", scope.amz_date},
      {"X-Amz-Expires", std::to_string(expires_s)},
      {"X-Amz-SignedHeaders", "host"},
  };
  // The token must join the parameters before the query is built, so that the signature covers it.
  if (!creds.session_token.empty())
    params.emplace_back("X-Amz-Security-Token", creds.session_token);
  const std::string query = CanonicalQuery(params);
  // Only the host header is signed, and a fixed word stands in for the payload hash, so the
  // signature does not depend on the body.
  const SigningRequest req{std::string(method),
                           std::string(canonical_uri),
                           query,
                           {{"host", std::string(host)}},
                           "UNSIGNED-PAYLOAD"};
  // The signature goes on last because it is computed over the query without it.
  return query + "&X-Amz-Signature=" + Signature(req, scope, creds);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  // Rounds down to a whole second, also for times before the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];  // room for any int fields, so no truncation is possible
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof(buf), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace lumo::s3
