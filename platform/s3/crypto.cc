// SHA-256, HMAC-SHA-256 and MD5 on OpenSSL's EVP interface.
#include "platform/s3/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// The digest implementations, fetched from the default provider once: a
// digest named by EVP_sha256() or EVP_md5() is looked up again, under a lock,
// by every EVP_DigestInit_ex, which costs more than hashing a small request.
const EVP_MD* FetchedDigest(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Check(md != nullptr, name);
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = FetchedDigest("SHA256");
  return md;
}
const EVP_MD* Md5Md() {
  static const EVP_MD* const md = FetchedDigest("MD5");
  return md;
}

constexpr size_t kSha256Block = 64;
constexpr size_t kSha256Size = 32;

// The SHA-256 of the concatenation of parts into out (kSha256Size bytes),
// computed on ctx, which is left for another digest.
void Sha256Of(EVP_MD_CTX* ctx, std::initializer_list<std::string_view> parts, unsigned char* out) {
  Check(EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) == 1, "SHA-256");
  for (std::string_view part : parts) {
    Check(EVP_DigestUpdate(ctx, part.data(), part.size()) == 1, "SHA-256");
  }
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kSha256Size, "SHA-256");
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index: 0xab yields 10 and
  // 11, hence "ab".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Uppercase digits are accepted too. An empty result stands for both empty input and malformed
// text, so a caller that must tell them apart has to check the input.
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
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL. For 4 bytes that is 4 * 2 + 1 = 9; the returned count of 8 leaves out the
  // NUL, and the resize drops it.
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
  Check(EVP_Digest(data.data(), data.size(), digest, &len, Sha256Md(), nullptr) == 1, "SHA-256");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// HMAC (RFC 2104) over the fetched SHA-256: OpenSSL's HMAC() fetches both the
// MAC and the digest again on every call.
std::string HmacSha256(std::string_view key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(ctx != nullptr, "digest context allocation");
  unsigned char block[kSha256Block] = {};
  if (key.size() > kSha256Block) {
    Sha256Of(ctx, {key}, block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  char inner_pad[kSha256Block];
  char outer_pad[kSha256Block];
  for (size_t i = 0; i < kSha256Block; ++i) {
    inner_pad[i] = static_cast<char>(block[i] ^ 0x36U);
    outer_pad[i] = static_cast<char>(block[i] ^ 0x5cU);
  }
  unsigned char inner[kSha256Size];
  Sha256Of(ctx, {std::string_view(inner_pad, kSha256Block), data}, inner);
  unsigned char digest[kSha256Size];
  Sha256Of(ctx,
           {std::string_view(outer_pad, kSha256Block),
            std::string_view(reinterpret_cast<const char*>(inner), kSha256Size)},
           digest);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);
  return std::string(reinterpret_cast<const char*>(digest), kSha256Size);
}

// Defining this here keeps OpenSSL's types out of the header. The type and name are kept so that
// FinishHex can restart the same digest and Check can name it.
struct DigestStream::Context {
  EVP_MD_CTX* md = nullptr;
  const EVP_MD* type = nullptr;
  const char* name = "";
};

DigestStream::DigestStream(Algorithm algorithm) : ctx_(std::make_unique<Context>()) {
  ctx_->type = algorithm == Algorithm::kSha256 ? Sha256Md() : Md5Md();
  ctx_->name = algorithm == Algorithm::kSha256 ? "SHA-256" : "MD5";
  ctx_->md = EVP_MD_CTX_new();
  Check(ctx_->md != nullptr, "digest context allocation");
  Check(EVP_DigestInit_ex(ctx_->md, ctx_->type, nullptr) == 1, ctx_->name);
}

// The destructor has to be defined where Context is complete, because unique_ptr deletes it here;
// the OpenSSL context inside is a raw pointer and needs its own free.
DigestStream::~DigestStream() { EVP_MD_CTX_free(ctx_->md); }

void DigestStream::Update(std::string_view data) {
  Check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1, ctx_->name);
}

std::string DigestStream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_->md, digest, &len) == 1, ctx_->name);
  // A finalized context takes no more data until it is initialized again, so this makes the next
  // Update start a new digest.
  Check(EVP_DigestInit_ex(ctx_->md, ctx_->type, nullptr) == 1, ctx_->name);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace lumo::s3
