// Tests of the selection filter.
#include "library/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo {
namespace {

// Each row isolates one rule or one precedence between rules, and its label names the row in a
// failure. For example, "prefix beats include" has an include that matches "photos/a.jpg", yet the
// name is skipped because the prefix is tested first.
TEST(FilterTest, Decisions) {
  using List = std::vector<std::string>;
  struct Case {
    const char* label;
    const char* prefix;
    List include, exclude;
    const char* name;
    bool skipped;
  } cases[] = {
      {"no prefix, no patterns", "", {}, {}, "any/name.txt", false},
      {"no prefix, no patterns, empty name", "", {}, {}, "", false},
      {"include only, no match", "", {"\\.jpg$"}, {}, "a.png", false},
      {"include only, match", "", {"\\.jpg$"}, {}, "a.jpg", false},
      {"include protects from exclude", "", {"keep"}, {"tmp"}, "keep/tmp.txt", false},
      {"exclude without include match", "", {"keep"}, {"tmp"}, "a/tmpfile", true},
      {"neither matches", "", {"keep"}, {"tmp"}, "b.txt", false},
      {"prefix kept", "Photos/", {}, {}, "Photos/a.jpg", false},
      {"prefix is case-sensitive", "Photos/", {}, {}, "photos/a.jpg", true},
      {"prefix beats include", "Photos/", {"a"}, {}, "photos/a.jpg", true},
      {"prefix then exclude", "Photos/", {}, {"\\.tmp$"}, "Photos/x.tmp", true},
      {"unanchored exclude inside", "", {}, {"tmp"}, "a/tmpfile", true},
      {"unanchored exclude in a word", "", {}, {"tmp"}, "hotmpot.txt", true},
      {"anchored exclude, exact", "", {}, {"^tmp$"}, "tmp", true},
      {"anchored exclude, longer name", "", {}, {"^tmp$"}, "tmpx", false},
      {"anchored exclude, in a path", "", {}, {"^tmp$"}, "a/tmp", false},
      {"empty exclude skips all", "", {}, {""}, "anything", true},
      {"empty exclude, include protects", "", {"\\.keep$"}, {""}, "x.keep", false},
      {"second exclude pattern", "", {}, {"^a", "b$"}, "xb", true},
  };
  for (const Case& c : cases) {
    // No range is passed, so the default whole range applies and only the prefix and patterns
    // decide.
    FilterBuild built = NewFilterWithPrefix(c.prefix, c.include, c.exclude);
    // A failed build has a null filter, so the test must stop before using it.
    ASSERT_TRUE(built.ok()) << c.label << ": " << built.error.message();
    EXPECT_EQ(built.filter->IsFiltered(c.name), c.skipped) << c.label;
    EXPECT_EQ(built.filter->Prefix(), c.prefix) << c.label;
  }
}

TEST(FilterTest, NewFilterHasNoPrefix) {
  FilterBuild built = NewFilter({"x"}, {"y"});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.filter->Prefix(), "");
  // The name contains neither x nor y. It is kept, which shows that a missed include does not skip
  // a name and that a leading slash gets no special treatment.
  EXPECT_FALSE(built.filter->IsFiltered("/abs/path"));
}

TEST(FilterTest, InvalidPatternIsReportedWithItsText) {
  struct Case {
    std::vector<std::string> include, exclude;
    const char* pattern;
    // These texts are RE2's own messages passed on unchanged, so they depend on the library's
    // wording.
    const char* message;
  } cases[] = {
      {{"ok", "(abc"}, {}, "(abc", "missing ): (abc"},
      {{}, {"fine", "[z-a]"}, "[z-a]", "invalid character class range: z-a"},
      // Include patterns are compiled first.
      {{"a**"}, {"(b"}, "a**", "bad repetition operator: **"},
  };
  // The first two rows put a valid pattern before the bad one, so the build must report the one
  // that failed and not simply the first. In the last row both lists are bad and only "a**" is
  // reported, because building stops at the first failure.
  for (const Case& c : cases) {
    FilterBuild built = NewFilterWithPrefix("p/", c.include, c.exclude);
    EXPECT_FALSE(built.ok()) << c.pattern;
    // The filter stays null even when earlier patterns had already compiled.
    EXPECT_EQ(built.filter, nullptr) << c.pattern;
    EXPECT_EQ(built.pattern, c.pattern);
    EXPECT_EQ(built.error.message(), c.message) << c.pattern;
  }
}

}  // namespace
}  // namespace lumo
