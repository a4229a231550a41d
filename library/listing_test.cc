// Tests of the listing marker rule.
#include "library/listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

// Runs NextListingMarker over a table of replies built in memory, with no client involved. The
// rows cover where the marker comes from, NextMarker or the last key present, and the refusal of
// markers that are equal to or before the requested one.
TEST(NextListingMarkerTest, Table) {
  struct Case {
    const char* label;
    std::optional<std::string> next_marker;
    std::vector<std::string> keys;
    std::string marker;
    // The empty string is free to mean an error, since a successful marker sorts after the
    // requested one and so is never empty.
    std::string want;  // "" means an error is expected
  } cases[] = {
      {"NextMarker wins", "m", {"a", "b"}, "", "m"},
      {"missing NextMarker: last key", std::nullopt, {"a", "b"}, "", "b"},
      {"empty NextMarker: last key", "", {"a", "b"}, "", "b"},
      {"last key after the marker", std::nullopt, {"k100"}, "k099", "k100"},
      {"empty page", std::nullopt, {}, "k", ""},
      {"NextMarker repeats the marker", "k", {}, "k", ""},
      {"last key repeats the marker", std::nullopt, {"k"}, "k", ""},
      {"marker going back", "a", {}, "b", ""},
      {"entry without a key passed over", std::nullopt, {"a", ""}, "", "a"},
  };
  for (const Case& c : cases) {
    s3::ListObjectsOutput reply;
    reply.IsTruncated = true;
    reply.NextMarker = c.next_marker;
    for (const std::string& key : c.keys) {
      s3::Object o;
      if (!key.empty()) o.Key = key;  // "" stands for an entry without a Key
      reply.Contents.push_back(o);
    }
    Result<std::string> got = NextListingMarker(reply, c.marker);
    if (c.want.empty()) {
      // The message has to quote the requested marker, not the rejected one: "marker going back"
      // expects "b", not "a".
      EXPECT_EQ(got.error.message(),
                "truncated listing does not advance past the marker \"" + c.marker + "\"")
          << c.label;
    } else {
      EXPECT_FALSE(got.error) << c.label << ": " << got.error.message();
      EXPECT_EQ(got.value, c.want) << c.label;
    }
  }
}

}  // namespace
}  // namespace lumo
