// Tests of JSON string quoting and the indented writer.
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumo {
namespace {

// Checks quoting and layout both against exact expected text and against an independent JSON
// library. The quoting tests cover escapes, malformed UTF-8 and a round trip through the parser;
// the writer tests compare a nested document with the library's own dump, then pin down small
// documents literally.
TEST(JsonQuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text/with:colons", R"("plain text/with:colons")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
  }
}

TEST(JsonQuoteTest, ValidUtf8ReadsBackUnchanged) {
  // The inputs include the code points at the edges of the valid ranges: U+D7FF and U+E000 on
  // either side of the surrogates, and U+10FFFF. The explicit length 8 keeps the text after the
  // embedded NUL.
  for (const std::string& in :
       std::vector<std::string>{"k\xc3\xa9y/<&>\"\\\n\t\x01", "\xe2\x80\xa8\xf4\x8f\xbf\xbf",
                                "\xed\x9f\xbf\xee\x80\x80", std::string("nul\0here", 8)}) {
    // With exceptions off, a parse error yields a discarded value, which the is_string check then
    // catches.
    const auto back = nlohmann::json::parse(JsonQuote(in), nullptr, false);
    ASSERT_TRUE(back.is_string()) << in;
    EXPECT_EQ(back.get<std::string>(), in) << in;
  }
}

TEST(JsonWriterTest, LayoutMatchesStandardIndentedDump) {
  struct Case {
    const char* indent;
    int width;
  } cases[] = {{"    ", 4}, {"  ", 2}};
  // Runs the same document at two widths, so the indentation must come from the writer's argument.
  for (const auto& c : cases) {
    JsonWriter w(c.indent);
    w.BeginObject()
        .Key("storage")
        .BeginArray()
        .BeginObject()
        .Key("date")
        .Int(20170301)
        .Key("size")
        .Int(-42)
        .EndObject()
        .BeginObject()
        .Key("date")
        .Null()
        .Key("size")
        .Null()
        .Key("days")
        .Int(0)
        .Key("error_message")
        .String("none")
        .EndObject()
        .EndArray()
        .Key("usage")
        .Null()
        .Key("empty_list")
        .BeginArray()
        .EndArray()
        .Key("empty_object")
        .BeginObject()
        .EndObject()
        .Key("flags")
        .BeginArray()
        .Bool(true)
        .Bool(false)
        .BeginArray()
        .String("x")
        .EndArray()
        .EndArray()
        .EndObject();
    // The ordered variant keeps keys as written; the default one sorts them, and the dump would
    // then differ from the text.
    const auto parsed = nlohmann::ordered_json::parse(w.text(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << w.text();
    EXPECT_EQ(w.text(), parsed.dump(c.width)) << c.indent;
  }
}

TEST(JsonWriterTest, ExactTextOfSmallDocuments) {
  EXPECT_EQ(JsonWriter("  ").BeginObject().EndObject().text(), "{}");
  EXPECT_EQ(JsonWriter("  ").BeginArray().EndArray().text(), "[]");
  EXPECT_EQ(JsonWriter("  ").Null().text(), "null");
  // Keys are escaped just like string values.
  EXPECT_EQ(JsonWriter("    ").BeginObject().Key("a<b").String("&").EndObject().text(),
            "{\n    \"a\\u003cb\": \"\\u0026\"\n}");
  // The indent can be any text, here a tab, and a top-level array separates its elements like a
  // nested one.
  EXPECT_EQ(JsonWriter("\t").BeginArray().Int(1).Int(2).EndArray().text(), "[\n\t1,\n\t2\n]");
}

}  // namespace
}  // namespace lumo
