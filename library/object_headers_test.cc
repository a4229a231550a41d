// Tests of what a written object carries: the checks before any request, the
// tag text, the merge of metadata, the customer key and the mtime entry.
#include "library/object_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo {
namespace {

// Each case goes through CheckObjectHeaders alone, so no request is involved. Refused cases match
// a part of the message, which shows that the intended rule refused them and not another one.
TEST(ObjectHeadersTest, RefusesWhatNoServiceMayBeSent) {
  struct Case {
    const char* label;
    ObjectHeaders headers;
    std::string error;  // a part of the message; "" when accepted
  };
  // Set by hand and not through CustomerKeyOf, so its length is never checked. Only its presence
  // beside a service encryption matters here.
  const CustomerKey key{.key_base64 = "a2V5", .md5_base64 = "bWQ1"};
  // The bound on user metadata counts an mtime entry even where a case gives none: 5 bytes of name
  // and 20 of value, 25 in all. With the name "m", 1 + 2022 + 25 = 2048 is accepted, and one more
  // "x" makes 2049. The literal with \xa7 is split because the "a" after it would be read as
  // another hex digit.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"spaces, = and UTF-8 where they may be",
       {.cache_control = "max-age=60, public",
        .metadata = {{"label", "caf\xc3\xa9 = cr\xc3\xa8me"}},
        .tags = {{"t\xc3\xa9", "a=b c"}}},
       ""},
      {"a line break", {.cache_control = "a\r\nx-evil: 1"}, "control character \\x0d"},
      {"DEL in a tag", {.tags = {{"t", "a\x7f"}}}, "control character \\x7f"},
      {"a C1 control in metadata", {.metadata = {{"m", "a\xc2\x85"}}}, "control character \\x85"},
      {"UTF-8 in a header",
       {.content_language = "fran\xc3\xa7"
                            "ais"},
       "must be ASCII"},
      {"a metadata name with a blank", {.metadata = {{"my name", "v"}}}, "a metadata name is"},
      {"an empty metadata name", {.metadata = {{"", "v"}}}, "the name is empty"},
      {"an empty tag name", {.tags = {{"", "v"}}}, "the name is empty"},
      {"metadata at the bound", {.metadata = {{"m", std::string(2048 - 1 - 25, 'x')}}}, ""},
      {"metadata past the bound",
       {.metadata = {{"m", std::string(2048 - 25, 'x')}}},
       "2049 bytes of user metadata"},
      {"an ACL that is no canned one", {.acl = "everyone"}, "invalid --acl \"everyone\""},
      {"a canned ACL", {.acl = "bucket-owner-full-control"}, ""},
      {"an unknown encryption", {.sse = "aes256"}, "want AES256 or aws:kms"},
      {"a KMS key without aws:kms", {.sse = "AES256", .sse_kms_key_id = "k"}, "--sse aws:kms"},
      {"a KMS key", {.sse = "aws:kms", .sse_kms_key_id = "k"}, ""},
      {"both keys", {.sse = "aws:kms", .customer_key = key}, "exclude each other"},
  };
  for (const Case& c : cases) {
    const Error err = CheckObjectHeaders(c.headers);
    // The empty text needs its own branch: find("") succeeds at position 0 of any message, so it
    // would prove nothing.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.label << ": " << err.message();
    }
  }
}

// The host must be a loopback address as a whole: 127.0.0.1.example.com merely begins like one and
// is refused. The scheme is matched without regard to case, and an endpoint without a scheme is
// not taken for plain HTTP.
TEST(ObjectHeadersTest, CustomerKeysTravelInTheClearOnlyOnLoopback) {
  struct Case {
    const char* endpoint;
    bool refused;
  } cases[] = {
      {"https://s3.example.com", false}, {"s3.example.com", false},
      {"http://127.0.0.1:9000", false},  {"http://127.8.9.10", false},
      {"http://localhost:80/", false},   {"HTTP://[::1]:9000", false},
      {"http://s3.example.com", true},   {"http://0.0.0.0:9000", true},
      {"http://10.0.0.1", true},         {"http://127.0.0.1.example.com", true},
      {"http://[::2]:9000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckCustomerKeyTransport(c.endpoint)), c.refused) << c.endpoint;
  }
}

TEST(ObjectHeadersTest, CustomerKeyIsItsBase64AndItsMd5) {
  // Python: base64.b64encode(bytes(range(32))), base64.b64encode(md5(bytes(range(32))).digest())
  std::string raw;
  // Bytes 0 to 31, appended one by one because the first is a NUL, which would end a C string
  // literal.
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i));
  Result<CustomerKey> key = CustomerKeyOf(raw, "key.bin");
  ASSERT_FALSE(key.error) << key.error.message();
  EXPECT_EQ(key.value.key_base64, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(key.value.md5_base64, "tP/LI3N87DFaSk0aoqYgzg==");
  // Dropping the first byte leaves 31, and the message must carry both that count and the place
  // passed as the second argument.
  Result<CustomerKey> short_key = CustomerKeyOf(raw.substr(1), "key.bin");
  EXPECT_NE(short_key.error.message().find("key.bin: a customer key is 32 bytes (AES-256), not 31"),
            std::string::npos)
      << short_key.error.message();
}

TEST(ObjectHeadersTest, TagsAreUrlEncodedAndMetadataMergesByName) {
  // "=" and "&" inside a value must be encoded, or a reader would split the pair in the wrong
  // place.
  EXPECT_EQ(TaggingText({{"team", "storage ops"}, {"eq", "a=b&c"}, {"w", "caf\xc3\xa9"}}),
            "team=storage%20ops&eq=a%3Db%26c&w=caf%C3%A9");
  EXPECT_EQ(TaggingText({}), "");
  s3::Metadata base = {{"a", "1"}, {"mtime", "5.000000000"}};
  // "MTime" takes the place of "mtime", its own spelling included, while "b" matches nothing and
  // is added at the end.
  MergeMetadata({{"MTime", "6.000000000"}, {"b", "2"}}, &base);
  EXPECT_EQ(base, (s3::Metadata{{"a", "1"}, {"MTime", "6.000000000"}, {"b", "2"}}));
}

TEST(ObjectHeadersTest, MtimeEntryRoundTripsToTheNanosecond) {
  for (const int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'600'000'000'123'456'789},
                           int64_t{1'600'000'000'000'000'000}}) {
    const std::string text = MtimeText(ns);
    // A nullopt never equals a number, so a text that fails to parse is caught even for the time
    // 0.
    EXPECT_EQ(MtimeOfMetadata({{"mtime", text}}), ns) << text;
  }
  // The fraction needs its leading zeros: "1600000000.7" would read back as 700,000,000
  // nanoseconds instead of 7.
  EXPECT_EQ(MtimeText(1'600'000'000'000'000'007), "1600000000.000000007");
  struct Case {
    const char* value;
    std::optional<int64_t> ns;
  } cases[] = {
      {"1500000000", int64_t{1'500'000'000'000'000'000}},
      {"1500000000.5", int64_t{1'500'000'000'500'000'000}},
      {" 1500000000.25 ", int64_t{1'500'000'000'250'000'000}},
      {"1500000000.1234567891", int64_t{1'500'000'000'123'456'789}},  // past ns: cut off
      {"", std::nullopt},
      {"1500000000.", std::nullopt},
      {"-1", std::nullopt},
      {"1e9", std::nullopt},
      {"15000x", std::nullopt},
      {"2021-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    // The entry stands second and is spelled "Mtime", so the lookup must pass over other names and
    // ignore case.
    EXPECT_EQ(MtimeOfMetadata({{"other", "1"}, {"Mtime", c.value}}), c.ns) << c.value;
  }
  EXPECT_EQ(MtimeOfMetadata({{"other", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace lumo
