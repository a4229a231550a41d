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

}  // namespace
}  // namespace lumo
