// SHA-256, HMAC-SHA-256 and MD5 on OpenSSL's EVP interface.
#include "platform/s3/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace lumo::s3 {
namespace {

// OpenSSL fails these digests only when memory or its default provider is
// gone; a signature computed past such a failure would be garbage, so stop.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
  }
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes: take them back.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) == 1, "SHA-256");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
             &len) != nullptr,
        "HMAC-SHA-256");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

struct DigestStream::Context {
  EVP_MD_CTX* md = nullptr;
  const EVP_MD* type = nullptr;
  const char* name = "";
};

DigestStream::DigestStream(Algorithm algorithm) : ctx_(std::make_unique<Context>()) {
  ctx_->type = algorithm == Algorithm::kSha256 ? EVP_sha256() : EVP_md5();
  ctx_->name = algorithm == Algorithm::kSha256 ? "SHA-256" : "MD5";
  ctx_->md = EVP_MD_CTX_new();
  Check(ctx_->md != nullptr, "digest context allocation");
  Check(EVP_DigestInit_ex(ctx_->md, ctx_->type, nullptr) == 1, ctx_->name);
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(ctx_->md); }

void DigestStream::Update(std::string_view data) {
  Check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1, ctx_->name);
}

std::string DigestStream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_->md, digest, &len) == 1, ctx_->name);
  Check(EVP_DigestInit_ex(ctx_->md, ctx_->type, nullptr) == 1, ctx_->name);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace lumo::s3
