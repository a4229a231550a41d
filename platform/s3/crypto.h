// SHA-256 and HMAC-SHA-256 digests and hex encoding for request signing, and
// MD5 for comparing contents with ETags.
#ifndef LUMO_PLATFORM_S3_CRYPTO_H_
#define LUMO_PLATFORM_S3_CRYPTO_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::s3 {

// The SHA-256 digest of data as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);

// The HMAC-SHA-256 of data under key, as the raw 32-byte digest.
std::string HmacSha256(std::string_view key, std::string_view data);

// Each byte of bytes as two lowercase hex digits.
std::string HexEncode(std::string_view bytes);

// The lowercase hex text of HexEncode back as bytes; empty for text that is
// not an even number of hex digits.
std::string HexDecode(std::string_view hex);

// bytes in standard base64 with padding (RFC 4648), as Content-MD5 wants.
std::string Base64Encode(std::string_view bytes);

// The bytes of standard base64 text with its padding; nullopt for text that
// is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

// An incremental digest, for bodies that arrive in pieces. Non-copyable: it
// owns a digest context.
class DigestStream {
 public:
  enum class Algorithm { kSha256, kMd5 };
  explicit DigestStream(Algorithm algorithm);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  // Adds data to the digest.
  void Update(std::string_view data);
  // The digest of everything added since construction or the last FinishHex,
  // as lowercase hex; the stream then starts over empty.
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// SHA-256, for signing; MD5, for comparing contents with ETags.
class Sha256Stream : public DigestStream {
 public:
  Sha256Stream() : DigestStream(Algorithm::kSha256) {}
};
class Md5Stream : public DigestStream {
 public:
  Md5Stream() : DigestStream(Algorithm::kMd5) {}
};

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_CRYPTO_H_
