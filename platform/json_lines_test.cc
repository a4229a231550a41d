// Tests of the JSON Lines records and their string escaping.
#include "platform/json_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace lumo {
namespace {

TEST(JsonLineStringTest, EscapesWhatJsonRequiresAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain key.txt", R"("plain key.txt")"},
      {"quote\"back\\slash", R"("quote\"back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"esc\x1b[31m bell\x07 del\x7f", R"("esc\u001b[31m bell\u0007 del\u007f")"},
      {"/slash <html> & U+2028\xe2\x80\xa8", "\"/slash <html> & U+2028\xe2\x80\xa8\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8, each on its own: stray continuation, a
      // lead without its continuation, cut at the end, overlong, surrogate,
      // past U+10FFFF, bytes that never start a sequence.
      {"a\x80z", R"("a\udc80z")"},
      {"\xc3(", R"("\udcc3(")"},
      {"end\xe6\x97", R"("end\udce6\udc97")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},
      {"\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"\xfe\xff", R"("\udcfe\udcff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonLineString(c.in), c.out) << c.in;
  }
}

// A JSON reader gives back the same text for every valid UTF-8 input.
TEST(JsonLineStringTest, ReadsBackAsTheSameText) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  for (const std::string& text : {every_ascii, std::string("k\xc3\xa9y/\xf0\x9f\x98\x80\n\"\\")}) {
    nlohmann::json parsed = nlohmann::json::parse(JsonLineString(text), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << JsonLineString(text);
    EXPECT_EQ(parsed.get<std::string>(), text);
  }
}

TEST(JsonRecordTest, MembersInOrderOnOneLine) {
  JsonRecord inner;
  inner.String("a", "b");
  const std::string line = JsonRecord()
                               .String("key", "x\ny")
                               .Int("size", -9007199254740993)
                               .Bool("ok", true)
                               .Bool("dry_run", false)
                               .Null("initiated")
                               .Raw("metadata", inner.Object())
                               .Raw("empty", JsonRecord().Object())
                               .Line();
  EXPECT_EQ(line,
            "{\"key\":\"x\\ny\",\"size\":-9007199254740993,\"ok\":true,\"dry_run\":false,"
            "\"initiated\":null,\"metadata\":{\"a\":\"b\"},\"empty\":{}}\n");
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["size"].get<int64_t>(), -9007199254740993);
  EXPECT_EQ(JsonRecord().Line(), "{}\n");
}

}  // namespace
}  // namespace lumo
