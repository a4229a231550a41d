// Tests of key ranges: membership, their checks, and the listing marker that
// opens a range.
#include "library/key_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo {
namespace {

// Shared prefixes, a prefix of another key, non-ASCII bytes (é is C3 A9, 日 is
// E6 97 A5, U+10000 is F0 90 80 80), sorted byte-wise.
const std::vector<std::string> kKeys = {
    "a",
    "a/",
    "a/b",
    "a/b/c",
    "a0",
    "ab",
    "b",
    "e",
    "z",
    "\xC3\xA8",
    "\xC3\xA9",
    "\xC3\xA9t\xC3\xA9",
    "\xE6\x97\xA5",
    "\xF0\x90\x80\x80",
};

TEST(KeyRangeTest, ContainsIsHalfOpenByBytesAndEmptyBoundsAreOpen) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", kKeys},
      {"", "a", {}},
      {"", "a/b", {"a", "a/"}},
      {"a/b", "a0", {"a/b", "a/b/c"}},
      {"a/", "ab", {"a/", "a/b", "a/b/c", "a0"}},
      {"aa",
       "",
       {"ab", "b", "e", "z", "\xC3\xA8", "\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5",
        "\xF0\x90\x80\x80"}},
      {"\xC3\xA9", "\xE6\x97\xA5", {"\xC3\xA9", "\xC3\xA9t\xC3\xA9"}},
      {"f", "\xC3\xA9", {"z", "\xC3\xA8"}},
      {"\xF0\x90\x80\x80", "", {"\xF0\x90\x80\x80"}},
  };
  for (const Case& c : cases) {
    const KeyRange range{.from = c.from, .to = c.to};
    std::vector<std::string> got;
    for (const std::string& key : kKeys) {
      if (range.Contains(key)) got.push_back(key);
      // Past the end exactly when not before it and not inside.
      EXPECT_EQ(range.PastEnd(key),
                !range.Contains(key) && (range.from.empty() || key >= range.from))
          << c.from << ".." << c.to << " " << key;
    }
    EXPECT_EQ(got, c.want) << c.from << ".." << c.to;
  }
}

TEST(KeyRangeTest, MarkerBeforeListsTheStartFirst) {
  struct Case {
    std::string start;
    std::string want;
  } cases[] = {
      {"", ""},
      {"b", std::string("a\xF4\x8F\xBF\xBF")},
      {"photos/m", std::string("photos/l\xF4\x8F\xBF\xBF")},
      {"\xC3\xA9", std::string("\xC3\xA8\xF4\x8F\xBF\xBF")},          // é -> è
      {"x\xC3\x80", std::string("x\xC2\xBF\xF4\x8F\xBF\xBF")},        // U+00C0 -> U+00BF
      {"x\xC2\x80", std::string("x\x7F\xF4\x8F\xBF\xBF")},            // U+0080 -> U+007F
      {"\xEE\x80\x80", std::string("\xED\x9F\xBF\xF4\x8F\xBF\xBF")},  // U+E000 -> U+D7FF
      {std::string("k\0", 2), "k"},                                   // exact
      {"k\x01", "k"},                                                 // exact, no U+0000
      {"k\xFF", std::string("k\xFE\xFF")},                            // not UTF-8: byte-wise
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarkerBefore(c.start), c.want) << c.start;
  }
  // Listing strictly after the marker gives the start first: every key of
  // the table at or after each start, and of the keys before it only those
  // that begin with the marker (none here).
  for (const std::string& start : kKeys) {
    const std::string marker = MarkerBefore(start);
    for (const std::string& key : kKeys) {
      EXPECT_EQ(key > marker, key >= start) << start << " " << key;
    }
  }
}

TEST(KeyRangeTest, CheckRefusesBoundsThatSelectNothing) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;  // "" when the range is fine
  } cases[] = {
      {"", "", ""},
      {"a", "", ""},
      {"", "a", ""},
      {"a", "b", ""},
      {"\xC3\xA9", "\xE6\x97\xA5", ""},
      {"b", "a", "--from must sort before --to (the range [from, to) would be empty)"},
      {"a", "a", "--from must sort before --to (the range [from, to) would be empty)"},
      {"a\xFF", "", "--from is not valid UTF-8, so no key can be compared with it"},
      {"", "\xC3", "--to is not valid UTF-8, so no key can be compared with it"},
      {"\xED\xA0\x80", "", "--from is not valid UTF-8, so no key can be compared with it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckKeyRange({.from = c.from, .to = c.to}).message(), c.error)
        << c.from << ".." << c.to;
  }
}

}  // namespace
}  // namespace lumo
