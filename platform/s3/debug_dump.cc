// The debug dump of S3 requests and replies: header lines with secrets redacted.
#include "platform/s3/debug_dump.h"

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

}  // namespace

std::string RedactHeaderLine(std::string_view line) {
  // Dump lines start with the direction mark, "> " or "< ".
  const size_t start = line.starts_with("> ") || line.starts_with("< ") ? 2 : 0;
  const size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return std::string(line);
  const std::string name = AsciiLower(TrimSpace(line.substr(start, colon - start)));
  std::string out(line.substr(0, colon + 1));
  if (name == "authorization") {
    // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=<hex>":
    // everything after "Signature=" goes; other schemes go whole.
    std::string_view value = line.substr(colon + 1);
    const size_t sig = value.find("Signature=");
    if (sig == std::string_view::npos) {
      return out.append(" ").append(kRedacted);
    }
    return out.append(value.substr(0, sig + 10)).append(kRedacted);
  }
  for (std::string_view secret : kSecretHeaders) {
    if (name == secret) return out.append(" ").append(kRedacted);
  }
  return std::string(line);
}

void DumpToStderr(std::string_view line) {
  const std::string text = RedactHeaderLine(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace lumo::s3
