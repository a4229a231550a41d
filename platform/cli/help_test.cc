// Tests of flag help lines and column alignment.
#include "platform/cli/help.h"

#include <gtest/gtest.h>

namespace lumo::cli {
namespace {

TEST(FlagLineTest, Table) {
  struct Case {
    Flag flag;
    const char* want;
  } cases[] = {
      {{"delimiter", FlagKind::kString, "a character use to group object keys"},
       "--delimiter value\ta character use to group object keys"},
      {{"max-keys", FlagKind::kInt, "maximum number of keys"},
       "--max-keys value\tmaximum number of keys (default: 0)"},
      {{"with-detail", FlagKind::kBool, "display object details if it is true"},
       "--with-detail\tdisplay object details if it is true"},
      {{"include", FlagKind::kStringList, "match the pattern"},
       "--include value\tmatch the pattern"},
      {{"help, h", FlagKind::kBool, "show help"}, "--help, -h\tshow help"},
      {{"x", FlagKind::kString, "one letter"}, "-x value\tone letter"},
      {{"config, c", FlagKind::kString, "load from `FILE` now"},
       "--config FILE, -c FILE\tload from FILE now"},
      {{"n", FlagKind::kInt, "`N` items"}, "-n N\tN items (default: 0)"},
      {{"l", FlagKind::kStringList, "`a` and `b`"}, "-l a\ta and `b`"},
      {{"q", FlagKind::kString, "unmatched ` quote"}, "-q value\tunmatched ` quote"},
      {{"e", FlagKind::kString, "empty `` word"}, "-e value\tempty  word"},
      {{"quiet", FlagKind::kBool, "no `output`"}, "--quiet\tno output"},
      {{"count", FlagKind::kInt, ""}, "--count value\t(default: 0)"},
      {{"expires", FlagKind::kInt, "seconds", 3600}, "--expires value\tseconds (default: 3600)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlagLine(c.flag), c.want) << c.flag.name;
  }
}

TEST(AlignColumnsTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no tab\n", "no tab\n"},
      {"a\tx\n", "a  x\n"},
      {"a\tx\nbbb\ty\n", "a    x\nbbb  y\n"},
      // A line without a tab ends a block; the next block has its own width.
      {"a\tx\nbbb\ty\n\ncc\tz\n", "a    x\nbbb  y\n\ncc  z\n"},
      {"   \na\tx\n   \nbb\ty\n", "   \na  x\n   \nbb  y\n"},
      // Widths count characters, not bytes.
      {"\xc3\xa9t\xc3\xa9\tx\nabcd\ty\n", "\xc3\xa9t\xc3\xa9   x\nabcd  y\n"},
      // Only the first tab is a column stop; no final line break is kept so.
      {"a\tb\tc\nlong\td", "a     b\tc\nlong  d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignColumns(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumo::cli
