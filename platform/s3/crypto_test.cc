// Tests of the SHA-256, HMAC-SHA-256 and MD5 wrappers against published digests.
#include "platform/s3/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo::s3 {
namespace {

TEST(CryptoTest, Sha256KnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.want) << "size " << c.in.size();
  }
}

// RFC 4231 test cases 2 and 6 (a key longer than the block size).
TEST(CryptoTest, HmacSha256Rfc4231) {
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("k", "d").size(), 32u);
}

// RFC 4648's test vectors, and hex back to bytes.
TEST(CryptoTest, Base64AndHexDecode) {
  const char* cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c[0]), c[1]) << c[0];
  // The Content-MD5 of an empty body.
  EXPECT_EQ(Base64Encode(HexDecode("d41d8cd98f00b204e9800998ecf8427e")),
            "1B2M2Y8AsgTpgAmY7PhCfg==");
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(HexDecode("abc"), "");
  EXPECT_EQ(HexDecode("zz"), "");
}

TEST(CryptoTest, HexEncode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(CryptoTest, StreamMatchesOneShotAndStartsOver) {
  Sha256Stream s;
  s.Update("a");
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(s.FinishHex(), Sha256Hex("abc"));
  EXPECT_EQ(s.FinishHex(), Sha256Hex("")) << "after FinishHex the stream is empty";

  // FIPS 180-2's one million "a", fed in 1000-byte pieces.
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) s.Update(piece);
  EXPECT_EQ(s.FinishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 1321's test suite, fed in pieces; the stream starts over after each.
TEST(CryptoTest, Md5Rfc1321) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  Md5Stream s;
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.in.size(); i += 7) s.Update(std::string_view(c.in).substr(i, 7));
    EXPECT_EQ(s.FinishHex(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumo::s3
