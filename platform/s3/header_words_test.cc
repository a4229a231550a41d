// Tests of RFC 2047 encoded words in header values.
#include "platform/s3/header_words.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo::s3 {
namespace {

TEST(HeaderWordsTest, EncodesOnlyWhatIsNotAscii) {
  struct Case {
    std::string value, sent;
  } cases[] = {
      {"plain value = with spaces", "plain value = with spaces"},
      {"", ""},
      {"tab\tkept", "tab\tkept"},
      // "café" in UTF-8; the base64 is Python's base64.b64encode("café".encode()).
      {"caf\xc3\xa9", "=?UTF-8?B?Y2Fmw6k=?="},
      {"\xe6\x97\xa5\xe6\x9c\xac", "=?UTF-8?B?5pel5pys?="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHeaderWord(c.value), c.sent) << c.value;
    EXPECT_EQ(DecodeHeaderWords(EncodeHeaderWord(c.value)), c.value) << c.value;
  }
}

TEST(HeaderWordsTest, DecodesWordsOfOtherWriters) {
  struct Case {
    std::string received, value;
  } cases[] = {
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\xc3\xa9 au lait"},
      {"=?UTF-8?B?Y2Fm?= =?UTF-8?B?w6k=?=", "caf\xc3\xa9"},  // space between words dropped
      {"before =?UTF-8?B?w6k=?= after", "before \xc3\xa9 after"},
      {"=?ISO-8859-1?Q?caf=E9?=", "=?ISO-8859-1?Q?caf=E9?="},  // a charset not read: kept
      {"=?UTF-8?B?not base64?=", "=?UTF-8?B?not base64?="},
      {"=?UTF-8?Q?broken=4?=", "=?UTF-8?Q?broken=4?="},
      {"=?UTF-8?B?unterminated", "=?UTF-8?B?unterminated"},
      {"a=b=?c", "a=b=?c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeHeaderWords(c.received), c.value) << c.received;
  }
}

}  // namespace
}  // namespace lumo::s3
