// Tests of the lexical path operations.
#include "platform/path.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

// Pins what CleanPath, JoinPath and BasePath return for literal strings. Only the forward slash
// separates elements; a backslash is an ordinary character, so a Windows prefix passes through
// unchanged.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a//b/./c/", "a/b/c"},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"./", "."},
      {"C:\\Users\\ann/.aws/credentials", "C:\\Users\\ann/.aws/credentials"},
      {"/home/u/./.aws//config.json", "/home/u/.aws/config.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("C:\\Users\\ann", ".aws", "credentials"), "C:\\Users\\ann/.aws/credentials");
  EXPECT_EQ(JoinPath("/home/u/", ".aws"), "/home/u/.aws");
  EXPECT_EQ(JoinPath("", "x"), "x");
  // The pieces are cleaned after joining, so ".." cancels "logs".
  EXPECT_EQ(JoinPath("logs/", "../a.log"), "a.log");
  // Nothing to join stays empty, whereas CleanPath turns "" into ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(BasePathTest, Table) {
  EXPECT_EQ(BasePath("./dir/a.jpg"), "a.jpg");
  EXPECT_EQ(BasePath("dir/"), "dir");
  // A path of slashes alone reduces to one slash, not to an empty name.
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath("a\\b\\c.txt"), "a\\b\\c.txt");
}

}  // namespace
}  // namespace lumo
