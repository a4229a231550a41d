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

struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  Check(ctx_->md != nullptr, "digest context allocation");
  Check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1, "SHA-256 init");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_->md); }

void Sha256Stream::Update(std::string_view data) {
  Check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1, "SHA-256 update");
}

std::string Sha256Stream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_->md, digest, &len) == 1, "SHA-256 final");
  Check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1, "SHA-256 init");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

struct Md5Stream::Context {
  EVP_MD_CTX* md = nullptr;
};

Md5Stream::Md5Stream() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  Check(ctx_->md != nullptr, "digest context allocation");
  Check(EVP_DigestInit_ex(ctx_->md, EVP_md5(), nullptr) == 1, "MD5 init");
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(ctx_->md); }

void Md5Stream::Update(std::string_view data) {
  Check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1, "MD5 update");
}

std::string Md5Stream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_->md, digest, &len) == 1, "MD5 final");
  Check(EVP_DigestInit_ex(ctx_->md, EVP_md5(), nullptr) == 1, "MD5 init");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace lumo::s3
