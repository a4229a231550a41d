// The debug dump of S3 requests and replies: header lines with secrets redacted.
#include "platform/s3/debug_dump.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace lumo::s3 {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Headers whose whole value is a secret, lowercased.
constexpr std::string_view kSecretHeaders[] = {
    "x-amz-security-token",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-key",
    "proxy-authorization",
    "cookie",
    "set-cookie",
};

constexpr std::string_view kSignature = "Signature=";

// A character of an HTTP header name (RFC 9110 token).
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "METHOD target HTTP/n" or "HTTP/n status reason".
bool IsStartLine(std::string_view line) {
  if (line.starts_with("HTTP/")) return true;
  const size_t method_end = line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return false;
  for (char c : line.substr(0, method_end)) {
    if (c < 'A' || c > 'Z') return false;
  }
  const size_t version = line.rfind(" HTTP/");
  return version != std::string_view::npos && version > method_end &&
         line.find(' ', method_end + 1) == version;
}

}  // namespace

std::string RedactHeaderLine(std::string_view line) {
  // Dump lines start with the direction mark, "> " or "< ".
  const size_t start = line.starts_with("> ") || line.starts_with("< ") ? 2 : 0;
  if (IsStartLine(line.substr(start))) return std::string(line);
  const size_t colon = line.find(':', start);
  const std::string_view raw_name =
      colon == std::string_view::npos ? "" : line.substr(start, colon - start);
  // Anything else than a header line is the rest of a header value that held
  // a line break, and can hold any part of a secret: none of it is shown.
  if (raw_name.empty() ||
      !std::all_of(raw_name.begin(), raw_name.end(), [](char c) { return IsTokenChar(c); })) {
    return std::string(line.substr(0, start)).append(kRedacted);
  }
  const std::string name = AsciiLower(raw_name);
  std::string out(line.substr(0, colon + 1));
  if (name == "authorization") {
    // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=<hex>":
    // everything after "Signature=" goes; other schemes go whole.
    std::string_view value = line.substr(colon + 1);
    const size_t sig = value.find(kSignature);
    if (sig == std::string_view::npos) {
      return out.append(" ").append(kRedacted);
    }
    return out.append(value.substr(0, sig + kSignature.size())).append(kRedacted);
  }
  for (std::string_view secret : kSecretHeaders) {
    if (name == secret) return out.append(" ").append(kRedacted);
  }
  // A signature under another name: the tail of an Authorization value that a
  // line break cut off.
  if (const size_t sig = line.find(kSignature, colon); sig != std::string_view::npos) {
    return std::string(line.substr(0, sig + kSignature.size())).append(kRedacted);
  }
  return std::string(line);
}

void DumpToStderr(std::string_view line) {
  const std::string text = RedactHeaderLine(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace lumo::s3
