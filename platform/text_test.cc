// Tests of the small text helpers.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(TrimSpaceTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  cn-north-1 \t\r\n", "cn-north-1"},
      {"\xc2\xa0"
       "cn-north-1"
       "\xe2\x80\x83",
       "cn-north-1"},  // NBSP, EM SPACE
      {"\xc2\x85"
       "a b"
       "\xe3\x80\x80",
       "a b"},  // NEL, ideographic space
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},                       // zero-width space is not white space
      {"n\xc3\xa0", "n\xc3\xa0"},  // "à" ends in 0xA0 but is a letter
      {" \xe2\x80\xa8 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(TrimAsciiSpaceTest, KeepsUnicodeSpaceAndInnerBlanks) {
  EXPECT_EQ(TrimAsciiSpace(" \t\v\f\r\na b\r\n"), "a b");
  EXPECT_EQ(TrimAsciiSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
  EXPECT_EQ(TrimAsciiSpace(" \t "), "");
}

TEST(EqualsIgnoreAsciiCaseTest, Table) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Endpoint", "eNDPOINT"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("endpoint", "endpoints"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a[", "A{"));  // only letters fold
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xc3\xa9", "\xc3\x89"));
}

TEST(EscapeControlsTest, Table) {
  struct Case {
    std::string in;
    std::string want;
    std::string want_keeping_layout;  // EscapeControlsKeepingLayout's
  } cases[] = {
      {"plain/key.txt", "plain/key.txt", "plain/key.txt"},
      {"a\x1b[31mred", "a\\x1b[31mred", "a\\x1b[31mred"},
      {"line\nforged - [INFO] - x", "line\\x0aforged - [INFO] - x", "line\nforged - [INFO] - x"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09", "nul\\x00tab\t"},
      {"cr\r\nlf", "cr\\x0d\\x0alf", "cr\\x0d\nlf"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\x9b2J", "csi\\x9b2J"},  // C1 as UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0",
       "\\x80\\x9f\xc2\xa0"},  // C1 range ends; NBSP kept
      {"\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9",
       "\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9"},
      {"back\\slash %1b", "back\\slash %1b", "back\\slash %1b"},
      {"\xc2", "\xc2", "\xc2"},  // a cut-off sequence is not a control character
      {"osc\x1b]52;c;aGk=\x07", "osc\\x1b]52;c;aGk=\\x07", "osc\\x1b]52;c;aGk=\\x07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
    EXPECT_EQ(EscapeControlsKeepingLayout(c.in), c.want_keeping_layout) << c.in;
    // Escaped text has nothing left to escape: escaping twice changes nothing.
    EXPECT_EQ(EscapeControls(c.want), c.want) << c.in;
    EXPECT_EQ(EscapeControlsKeepingLayout(c.want_keeping_layout), c.want_keeping_layout) << c.in;
  }
}

}  // namespace
}  // namespace lumo
